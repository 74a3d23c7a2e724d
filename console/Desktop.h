// What the console's actions ask of the desktop: open an address or a file
// with the user's programs, find and start a program. Programs are started
// with an argument list, never through a shell.
#pragma once
#include <string>
#include <vector>

namespace console {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The default browser (or handler) for the address; false when none took it.
  virtual bool OpenUrl(const std::string& url) = 0;
  // The desktop's program for the file's type, typically an editor.
  virtual bool OpenFile(const std::string& path) = 0;
  // The program's full path from the search path; empty when there is none.
  virtual std::string FindProgram(const std::string& name) = 0;
  // Starts the program detached, in `workDir` (empty: the current folder).
  virtual bool StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& workDir) = 0;
};

// The real desktop: addresses and files open through xdg-open (Qt's services
// when it is missing), programs through Qt.
class QtDesktop : public Desktop {
 public:
  bool OpenUrl(const std::string& url) override;
  bool OpenFile(const std::string& path) override;
  std::string FindProgram(const std::string& name) override;
  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workDir) override;
};

}  // namespace console
