#include "relay/log/LogFile.h"

#include <fcntl.h>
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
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

void LogFile::Write(int level, std::string_view, std::string_view text) {
  if (!Enabled(level)) return;
  std::string line = FormatLogLine(platform::GetLocalTime(), text);
  std::lock_guard<std::mutex> g(mu_);
  // One write per line on an O_APPEND descriptor: lines never interleave,
  // also with another process appending to the same file.
  WriteAll(fd_ >= 0 ? fd_ : STDERR_FILENO, line);
}

}  // namespace relay
