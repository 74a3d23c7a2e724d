#include "relay/journal/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "journal";

std::string Hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unhex(const std::string& hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int a = Nibble(hex[i]), b = Nibble(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Journal::~Journal() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
}

bool Journal::Open(const std::string& path, uint64_t limitBytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Every complete line; a last line a kill cut short is no record.
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    unsigned long long id = 0;
    char kind = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%c %llu %n", &kind, &id, &used) < 2 || id == 0) continue;
    nextId_ = std::max<uint64_t>(nextId_, id + 1);
    if (kind == 'D') {
      open_.erase(id);
    } else if (kind == kMo || kind == kMark || kind == kSent || kind == kOutcome) {
      std::string payload;
      if (Unhex(line.substr(static_cast<size_t>(used)), payload)) open_[id] = line + "\n";
    }
  }
  for (const auto& [id, line] : open_) {
    int used = 0;
    unsigned long long ignored = 0;
    char kind = 0;
    std::sscanf(line.c_str(), "%c %llu %n", &kind, &ignored, &used);
    std::string payload;
    Unhex(line.substr(static_cast<size_t>(used), line.size() - static_cast<size_t>(used) - 1), payload);
    leftover_.push_back({id, static_cast<Kind>(kind), std::move(payload)});
  }
  fd_ = fd;
  path_ = path;
  limit_ = limitBytes;
  size_ = text.size();
  CompactLocked();  // drops closed records and a cut-short line
  flusher_ = std::thread([this] { FlushLoop(); });
  return fd_ >= 0;
}

bool Journal::IsOpen() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_ >= 0;
}

std::vector<Journal::Entry> Journal::Leftover() const {
  std::lock_guard<std::mutex> g(mu_);
  return leftover_;
}

size_t Journal::OpenCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_.size();
}

uint64_t Journal::SizeBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return size_;
}

bool Journal::WriteLine(const std::string& line) {
  if (!WriteAll(fd_, line)) return false;
  size_ += line.size();
  if (!dirty_) {
    dirty_ = true;
    cv_.notify_one();
  }
  return true;
}

uint64_t Journal::Append(Kind kind, const std::string& payload) {
  std::lock_guard<std::mutex> g(mu_);
  return AppendLocked(kind, payload, 0);
}

uint64_t Journal::Replace(uint64_t replaced, Kind kind, const std::string& payload) {
  std::lock_guard<std::mutex> g(mu_);
  return AppendLocked(kind, payload, replaced);
}

uint64_t Journal::AppendLocked(Kind kind, const std::string& payload, uint64_t replaced) {
  if (fd_ < 0) return 0;
  if (replaced != 0 && !open_.count(replaced)) replaced = 0;
  const uint64_t id = nextId_;
  std::string line;
  line.reserve(24 + payload.size() * 2);
  line += static_cast<char>(kind);
  line += ' ';
  line += std::to_string(id);
  line += ' ';
  line += Hex(payload);
  line += '\n';
  if (size_ + line.size() > limit_) {
    CompactLocked();
    if (fd_ < 0 || size_ + line.size() > limit_) {
      if (!full_)
        LogF(kLogSevere, kSource, "ERROR|Journal|%s reached its limit of %llu bytes: new events are not journaled",
             path_.c_str(), static_cast<unsigned long long>(limit_));
      full_ = true;
      if (replaced != 0) {
        open_.erase(replaced);
        WriteLine("D " + std::to_string(replaced) + "\n");
      }
      return 0;
    }
  }
  if (full_) {
    LogF(kLogSevere, kSource, "信息：Journal|%s below its limit again: events are journaled", path_.c_str());
    full_ = false;
  }
  const std::string closing = replaced != 0 ? "D " + std::to_string(replaced) + "\n" : std::string();
  if (!WriteLine(closing + line)) {
    LogF(kLogSevere, kSource, "ERROR|Journal|write to %s failed|ERR=%d", path_.c_str(), errno);
    return 0;
  }
  if (replaced != 0) open_.erase(replaced);
  ++nextId_;
  open_[id] = std::move(line);
  return id;
}

void Journal::Close(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0 || open_.erase(id) == 0) return;
  if (open_.empty() && size_ >= kEmptyBytes) {
    // Everything is stored: the file starts again empty (not at every
    // quiet moment: a truncation costs more than many appends).
    if (::ftruncate(fd_, 0) == 0) {
      size_ = 0;
      return;
    }
  }
  WriteLine("D " + std::to_string(id) + "\n");
  if (size_ > kCompactBytes && size_ > 4 * (open_.size() * 64 + 1)) CompactLocked();
}

void Journal::CompactLocked() {
  if (fd_ < 0) return;
  if (open_.empty()) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string all;
  for (const auto& [id, line] : open_) all += line;
  if (!WriteAll(fd, all) || ::fdatasync(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = all.size();
}

void Journal::FlushLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return dirty_ || stopping_; });
    if (stopping_) break;
    dirty_ = false;
    // A copy of the descriptor: a compaction may replace fd_ meanwhile.
    const int fd = ::dup(fd_);
    lk.unlock();
    if (fd >= 0) {
      ::fdatasync(fd);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFlushIntervalMs));
    lk.lock();
  }
}

namespace {
std::string Fields(std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values) s += std::to_string(v) + ' ';
  return s;
}
}  // namespace

std::string MarkPayload(uint32_t submitId, uint32_t msgFmt, uint32_t segments) {
  return Fields({submitId, msgFmt, segments});
}
bool ParseMark(const std::string& p, uint32_t& submitId, uint32_t& msgFmt, uint32_t& segments) {
  return std::sscanf(p.c_str(), "%u %u %u", &submitId, &msgFmt, &segments) == 3;
}
std::string SentPayload(uint32_t submitId) { return Fields({submitId}); }
bool ParseSent(const std::string& p, uint32_t& submitId) { return std::sscanf(p.c_str(), "%u", &submitId) == 1; }
std::string OutcomePayload(uint32_t submitId, const std::string& msgId, uint32_t result) {
  return Fields({submitId, result}) + msgId;
}
bool ParseOutcome(const std::string& p, uint32_t& submitId, std::string& msgId, uint32_t& result) {
  int used = 0;
  if (std::sscanf(p.c_str(), "%u %u %n", &submitId, &result, &used) < 2) return false;
  msgId = p.substr(static_cast<size_t>(used));
  return true;
}

}  // namespace relay
