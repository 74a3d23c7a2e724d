// Private key files for one test: KESTREL_USER_KEY_FILE and
// KESTREL_MACHINE_KEY_FILE point into a fresh folder while the object lives.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace kestrel_test {

class TempKeys {
 public:
  TempKeys() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-keys-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    setenv("KESTREL_USER_KEY_FILE", UserKey().c_str(), 1);
    setenv("KESTREL_MACHINE_KEY_FILE", MachineKey().c_str(), 1);
  }
  ~TempKeys() {
    unsetenv("KESTREL_USER_KEY_FILE");
    unsetenv("KESTREL_MACHINE_KEY_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string UserKey() const { return dir_ + "/user/dpapi.key"; }
  std::string MachineKey() const { return dir_ + "/machine/machine.key"; }

 private:
  std::string dir_;
};

}  // namespace kestrel_test
