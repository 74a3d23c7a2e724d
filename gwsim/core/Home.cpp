#include "gwsim/core/Home.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/home.h"

namespace gwsim {

std::string HomeFolder() {
  std::string dir;
  if (const char* home = std::getenv("GWSIM_HOME"); home && *home) {
    dir = home;
  } else {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      dir.assign(buf, static_cast<size_t>(n));
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    // The log grows to 10 MB: the user's data folder, not the config folder.
    dir = platform::ProgramHomeFolder(dir, platform::UserFolder::Data, "gwsim");
  }
  if (dir.empty()) return "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace gwsim
