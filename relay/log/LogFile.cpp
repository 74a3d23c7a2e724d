#include "relay/log/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay {
namespace {

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLogLine(const platform::LocalTime& time, std::string_view text) {
  std::string line = platform::FormatLogStamp(time);
  line += '\t';
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Texts carry what gateways and SPs sent: a CR or LF in them must not start
  // a line of its own, so every control character but the tab is escaped.
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0x0F];
    } else {
      line += ch;
    }
  }
  line += '\n';
  return line;
}

LogFile::~LogFile() { Close(); }

bool LogFile::Open(const std::string& folder, std::string* error) {
  std::string path = folder.empty() ? std::string(kLogFileName) : folder + "/" + kLogFileName;
  // It holds mobile numbers and message texts: not for every user to read.
  // O_NONBLOCK: a FIFO planted at the place must not hang the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) {
    // ENXIO: a FIFO that nobody reads.
    if (error)
      *error = path + (errno == ELOOP   ? ": a symbolic link, refused"
                       : errno == ENXIO ? ": not a regular file, refused"
                                        : std::string(": ") + std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = path + ": not a regular file, refused";
    return false;
  }
  fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  if (dropped_ > 0) {
    WriteAll(fd_, FormatLogLine(platform::GetLocalTime(),
                                "ERROR|" + std::to_string(dropped_) + " log lines written before the log was open are lost"));
    dropped_ = 0;
  }
  for (const std::string& line : kept_) WriteAll(fd_, line);
  kept_.clear();
  return true;
}

void LogFile::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFile::IsOpen() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_ >= 0;
}

std::string LogFile::Path() const {
  std::lock_guard<std::mutex> g(mu_);
  return path_;
}

void LogFile::Append(std::string line, bool toTerminal) {
  if (fd_ >= 0) {
    // One write per line on an O_APPEND descriptor: lines never interleave,
    // also with another process appending to the same file.
    WriteAll(fd_, line);
    if (toTerminal && LogEcho()) WriteAll(STDERR_FILENO, line);
    return;
  }
  if (toTerminal) WriteAll(STDERR_FILENO, line);
  if (kept_.size() == kKeptLines) {
    kept_.pop_front();
    ++dropped_;
  }
  kept_.push_back(std::move(line));
}

void LogFile::Write(int level, std::string_view, std::string_view text) {
  if (!Enabled(level)) return;
  std::string line = FormatLogLine(platform::GetLocalTime(), text);
  std::lock_guard<std::mutex> g(mu_);
  Append(std::move(line), true);
}

void LogFile::WriteKept(int level, const platform::LocalTime& at, std::string_view, std::string_view text) {
  if (!Enabled(level)) return;
  std::string line = FormatLogLine(at, text);
  std::lock_guard<std::mutex> g(mu_);
  Append(std::move(line), false);  // it was on standard error when it was written
}

}  // namespace relay
