#include "platform/home.h"

#include <fcntl.h>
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

bool CopyAll(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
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

bool CopyStarterFile(const std::string& exeFolder, const std::string& homeFolder, const std::string& name) {
  if (exeFolder.empty() || homeFolder.empty()) return false;
  const std::string target = WithSlash(homeFolder) + name;
  struct stat st{};
  if (lstat(target.c_str(), &st) == 0) return false;
  const int from = ::open((WithSlash(exeFolder) + name + ".default").c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return false;
  // Into a temporary name first, so an interrupted copy never leaves a half file
  // that the next start would take for the user's settings.
  std::string tmp = target + ".XXXXXX";
  const int to = mkostemp(tmp.data(), O_CLOEXEC);
  bool ok = to >= 0 && fchmod(to, 0600) == 0 && CopyAll(from, to);
  ::close(from);
  if (to >= 0 && ::close(to) != 0) ok = false;
  // link() refuses an existing name: a file that appeared meanwhile stays.
  if (ok) ok = link(tmp.c_str(), target.c_str()) == 0;
  if (to >= 0) unlink(tmp.c_str());
  return ok;
}

}  // namespace platform
