#include "platform/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// mkdir -p, each new level private to the user.
void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (at == std::string::npos) return;
  }
}

}  // namespace

std::string UserBaseFolder(UserFolder kind) {
  const char* variable = kind == UserFolder::Config ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
  const char* below = kind == UserFolder::Config ? "/.config" : "/.local/share";
  // A relative value does not count (the base-directory rules say so).
  if (const char* x = std::getenv(variable); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + below;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir) + below;
  return {};
}

std::string ProgramHomeFolder(const std::string& exeFolder, UserFolder kind, const std::string& program) {
  if (exeFolder.empty()) return {};
  if (access(exeFolder.c_str(), W_OK | X_OK) == 0) return WithSlash(exeFolder);
  const std::string base = UserBaseFolder(kind);
  if (base.empty()) return WithSlash(exeFolder);  // nowhere else to go: failures show as before
  const std::string home = base + "/kestrelsoft/" + program;
  MakeFolders(home);
  return WithSlash(home);
}

}  // namespace platform
