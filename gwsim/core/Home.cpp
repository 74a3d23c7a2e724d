/*
 * Finds the folders the simulator reads and writes. The executable's folder comes from
 * /proc/self/exe. The home folder comes from GWSIM_HOME or the platform's data folder, and ends
 * with '/' in every case.
 */
#include "gwsim/core/Home.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/home.h"

namespace gwsim {

std::string ExecutableFolder() {
  char buf[4096];
  // readlink does not terminate the text, so the returned length n bounds the copy.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string dir(buf, static_cast<size_t>(n));
  size_t slash = dir.rfind('/');
  // Keeps the trailing slash: "/opt/gw/gwsim" gives "/opt/gw/".
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

std::string HomeFolder() {
  std::string dir;
  if (const char* home = std::getenv("GWSIM_HOME"); home && *home) {
    dir = home;
  } else {
    // The log grows to 10 MB: the user's data folder, not the config folder.
    dir = platform::ProgramHomeFolder(ExecutableFolder(), platform::UserFolder::Data, "gwsim");
  }
  // With no folder found, the current directory is used.
  if (dir.empty()) return "./";
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool PrepareFirstStart() { return platform::CopyStarterFile(ExecutableFolder(), HomeFolder(), kSettingsFile); }

}  // namespace gwsim
