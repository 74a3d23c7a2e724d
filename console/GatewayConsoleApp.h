// The console program: one modal window; the program ends with it.
#pragma once

namespace console {

class CGatewayConsoleApp {
 public:
  // Builds and runs the window; false, so that the program ends with it.
  bool InitInstance();
};

}  // namespace console
