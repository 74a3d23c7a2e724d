// Journal::Open: the file's checks, the reading of what it holds, and its
// rewrite with only the open records, before the flusher starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "relay/journal/Journal.h"
#include "relay/journal/JournalIo.h"
#include "relay/journal/JournalLine.h"
#include "relay/journal/JournalScan.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "journal";

// The kernel's id of this boot; "" when it cannot be read (then no file is
// taken as written in this boot).
std::string ReadBootId() {
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// "<path>.damaged-<yyyymmdd-hhmmss>[-n]": a second name for the file as it
// was, for the operator. "" when no name could be made.
std::string KeepAside(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 1; n < 100; ++n) {
    std::string aside = path + ".damaged-" + stamp;
    if (n > 1) {
      aside += '-';
      aside += std::to_string(n);
    }
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

void Journal::SetBootId(std::string id) {
  std::lock_guard<std::mutex> g(mu_);
  bootId_ = std::move(id);
}

bool Journal::Open(const std::string& path, uint64_t limitBytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) return true;
  refused_ = false;
  // Never through a link planted at its place: the file is rewritten.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      refused_ = true;
      LogF(kLogSevere, kSource, "ERROR|Journal|%s is a symbolic link: it is not used", path.c_str());
      errno = ELOOP;
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    // Another user's records would be replayed into this one's database.
    refused_ = true;
    LogF(kLogSevere, kSource,
         "ERROR|Journal|%s is not a regular file of this user that only it may write: it is not used", path.c_str());
    ::close(fd);
    errno = EPERM;
    return false;
  }
  std::string text;
  if (!journal::ReadAll(fd, text)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  if (bootId_.empty()) bootId_ = ReadBootId();
  journal::Scan scan = journal::ScanText(text, bootId_);
  Found& found = scan.found;
  nextId_ = std::max(nextId_, scan.nextId);
  preamble_.assign(kHeader);
  journal::AppendRecord(preamble_, journal::kBoot, nextId_++, bootId_);
  // The file again, with only what is open and in this version's form.
  std::string content(preamble_);
  std::string payload;
  for (const auto& [id, l] : scan.open) {
    journal::Unhex(l.hex, payload);
    const size_t at = content.size();
    journal::AppendRecord(content, l.kind, id, payload);
    leftover_.push_back({id, static_cast<Kind>(l.kind), payload});
    open_.Add(id, at, static_cast<uint32_t>(content.size() - at));
  }
  if (found.damaged || found.cut) {
    found.keptAside = KeepAside(path);
    LogF(kLogSevere, kSource, "ERROR|Journal|%s is damaged: %zu lines failed their check, %zu cut short; kept as %s",
         path.c_str(), found.damaged, found.cut, found.keptAside.empty() ? "(it could not be kept)" : found.keptAside.c_str());
  } else if (found.unchecked) {
    LogF(kLogSevere, kSource, "信息：Journal|%s has no checksums (an earlier version's): its records are read unchecked",
         path.c_str());
  } else if (!found.tailKept && !scan.open.empty()) {
    LogF(kLogSevere, kSource,
         "信息：Journal|%s was left by a run that did not end cleanly, before the machine started again: its last "
         "records may be lost, so no MT row is taken as never sent",
         path.c_str());
  }
  fd_ = fd;
  path_ = path;
  limit_ = limitBytes;
  size_ = text.size();
  if (!ReplaceFileLocked(content)) {
    const int error = errno;
    ::close(std::exchange(fd_, -1));
    leftover_.clear();
    open_.Clear();
    LogF(kLogSevere, kSource, "ERROR|Journal|%s cannot be rewritten (errno %d)", path.c_str(), error);
    errno = error;
    return false;
  }
  found_ = found;
  flusher_.Start();
  return true;
}

}  // namespace relay
