// A private registry root for one test: KESTREL_REGISTRY_ROOT points at a
// fresh folder while the object lives.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace kestrel_test {

class TempRegistry {
 public:
  TempRegistry() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-reg-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    const char* old = std::getenv("KESTREL_REGISTRY_ROOT");
    if (old) old_ = old, hadOld_ = true;
    setenv("KESTREL_REGISTRY_ROOT", dir_.c_str(), 1);
  }
  ~TempRegistry() {
    if (hadOld_)
      setenv("KESTREL_REGISTRY_ROOT", old_.c_str(), 1);
    else
      unsetenv("KESTREL_REGISTRY_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace kestrel_test
