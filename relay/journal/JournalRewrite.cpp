#include "relay/journal/JournalRewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "relay/journal/Journal.h"
#include "relay/journal/JournalIo.h"
#include "relay/journal/JournalLine.h"
#include "relay/log/Log.h"

namespace relay {
namespace journal {

int WriteReplacement(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // whatever lies there, a planted link included, is not written through
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (!WriteAll(fd, content) || ::fdatasync(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = error;
    return -1;
  }
  // The rename itself is durable only once the folder is synced: a power cut
  // before that may bring back the old file.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return fd;
}

bool ReadOpenLines(int fd, OpenRecords& open, std::string& out) {
  // Read in windows: the lines lie in id order.
  constexpr size_t kWindow = 1 << 20;
  out.reserve(out.size() + open.Bytes());
  std::string window;
  uint64_t windowAt = 0;
  bool read = true;
  open.ForEach([&](OpenRecords::Span& s) {
    if (!read) return;
    if (s.offset < windowAt || s.offset + s.length > windowAt + window.size()) {
      windowAt = s.offset;
      read = ReadAt(fd, windowAt, std::max<size_t>(kWindow, s.length), window);
    }
    const size_t from = std::min<size_t>(s.offset - windowAt, window.size());
    const std::string_view line = std::string_view(window).substr(from, s.length);
    read = read && IsRecordOf(line, s.id);
    if (read) out += line;
  });
  return read;
}

}  // namespace journal

namespace {
constexpr const char* kSource = "journal";
}  // namespace

void Journal::CompactLocked() {
  if (fd_ < 0) return;
  if (open_.Empty()) {
    EmptyLocked();
    return;
  }
  std::string content(preamble_);
  if (!journal::ReadOpenLines(fd_, open_, content)) {
    // Only after a failed write; the file grows on until its limit.
    if (!misplaced_)
      LogF(kLogSevere, kSource, "ERROR|Journal|%s not compacted: an open record is not where it was written",
           path_.c_str());
    misplaced_ = true;
    return;
  }
  if (!ReplaceFileLocked(content)) return;
  uint64_t at = preamble_.size();
  open_.ForEach([&](OpenRecords::Span& s) {
    s.offset = at;
    at += s.length;
  });
}

bool Journal::ReplaceFileLocked(const std::string& content) {
  const int fd = journal::WriteReplacement(path_, content);
  if (fd < 0) return false;
  flusher_.RetireLocked(fd_);
  fd_ = fd;
  size_ = content.size();
  return true;
}

}  // namespace relay
