#include "relay/journal/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "journal";

// Appends `bytes` as lower-case hex.
void AppendHex(std::string& out, std::string_view bytes) {
  static const char k[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = k[c >> 4];
    *p++ = k[c & 15];
  }
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "D <id>\n", the close of record `id`.
void AppendClose(std::string& out, uint64_t id) {
  out += "D ";
  AppendDecimal(out, id);
  out += '\n';
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unhex(std::string_view hex, std::string& out) {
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

bool WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Up to `n` bytes from `offset`, fewer at the end of the file.
bool ReadAt(int fd, uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return true;
}

// Whether `line` is a whole record line of record `id`: a compaction copies
// only what it finds where it expects it.
bool IsRecordOf(std::string_view line, uint64_t id) {
  char buf[20];
  const std::string_view digits(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, id).ptr - buf));
  return line.size() > digits.size() + 3 && line[1] == ' ' && line.substr(2, digits.size()) == digits &&
         line[2 + digits.size()] == ' ' && line.back() == '\n';
}

}  // namespace

Journal::~Journal() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (retired_ >= 0) ::close(retired_);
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
  struct Found {
    size_t at, length, used;  // the line, '\n' included, and where its payload starts in it
    Kind kind;
  };
  std::map<uint64_t, Found> found;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    unsigned long long id = 0;
    char kind = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%c %llu %n", &kind, &id, &used) < 2 || id == 0) continue;
    nextId_ = std::max<uint64_t>(nextId_, id + 1);
    if (kind == 'D') {
      found.erase(id);
    } else if (kind == kMo || kind == kMark || kind == kSent || kind == kOutcome) {
      std::string payload;
      if (Unhex(std::string_view(line).substr(static_cast<size_t>(used)), payload))
        found[id] = {pos, nl + 1 - pos, static_cast<size_t>(used), static_cast<Kind>(kind)};
    }
  }
  for (const auto& [id, f] : found) {
    std::string payload;
    Unhex(std::string_view(text).substr(f.at + f.used, f.length - f.used - 1), payload);
    leftover_.push_back({id, f.kind, std::move(payload)});
    open_.Add(id, f.at, static_cast<uint32_t>(f.length));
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
  return open_.Count();
}

uint64_t Journal::SizeBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return size_;
}

bool Journal::WriteLine(std::string_view line) {
  if (!WriteAll(fd_, line)) {
    const int error = errno;
    // Part of it may be in the file, and the next line would be appended to
    // that part and be lost with it at a replay: cut the file back to where
    // this line began. Failing that, later offsets count from the real end.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
    }
    errno = error;
    return false;
  }
  size_ += line.size();
  if (!dirty_) {
    dirty_ = true;
    wake_ = true;
  }
  return true;
}

void Journal::WakeFlusher(std::unique_lock<std::mutex>& lk) {
  const bool wake = std::exchange(wake_, false);
  lk.unlock();
  // Outside the lock: a woken flusher would only block on it.
  if (wake) cv_.notify_one();
}

uint64_t Journal::Append(Kind kind, std::string_view payload) {
  Record r{kind, payload};
  Write({&r, 1});
  return r.id;
}

uint64_t Journal::Replace(uint64_t replaced, Kind kind, std::string_view payload) {
  Record r{kind, payload, replaced};
  Write({&r, 1});
  return r.id;
}

void Journal::Write(std::span<Record> records) {
  std::unique_lock<std::mutex> lk(mu_);
  WriteLocked(records);
  WakeFlusher(lk);
}

void Journal::WriteLocked(std::span<Record> records) {
  for (Record& r : records) r.id = 0;
  constexpr size_t kMaxRecords = 4;
  if (fd_ < 0 || records.empty()) return;
  if (records.size() > kMaxRecords) {
    for (Record& r : records) WriteLocked({&r, 1});
    return;
  }
  // Each replaced record's close just before its replacement, all in one write.
  struct Place {
    size_t at, length;  // of the record's line in line_
    uint64_t replaced;
  };
  std::array<Place, kMaxRecords> place{};
  std::string& line = line_;
  line.clear();
  uint64_t total = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const uint64_t replaced = r.replaced != 0 && open_.Contains(r.replaced) ? r.replaced : 0;
    if (replaced != 0) AppendClose(line, replaced);
    const size_t at = line.size();
    line += static_cast<char>(r.kind);
    line += ' ';
    AppendDecimal(line, nextId_ + i);
    line += ' ';
    AppendHex(line, r.payload);
    line += '\n';
    place[i] = {at, line.size() - at, replaced};
    total += place[i].length;
  }
  if (size_ + total > limit_) {
    if (records.size() > 1) {  // each on its own, refused or not as it fits
      for (Record& r : records) WriteLocked({&r, 1});
      return;
    }
    // Only a compaction that makes room for it is worth a rewrite.
    if (open_.Bytes() + total <= limit_) CompactLocked();
    if (fd_ < 0 || size_ + total > limit_) {
      if (!full_)
        LogF(kLogSevere, kSource, "ERROR|Journal|%s reached its limit of %llu bytes: new events are not journaled",
             path_.c_str(), static_cast<unsigned long long>(limit_));
      full_ = true;
      if (place[0].replaced != 0) {
        open_.Remove(place[0].replaced);
        WriteLine(std::string_view(line).substr(0, place[0].at));
      }
      return;
    }
  }
  if (full_) {
    LogF(kLogSevere, kSource, "信息：Journal|%s below its limit again: events are journaled", path_.c_str());
    full_ = false;
  }
  const uint64_t at = size_;
  if (!WriteLine(line)) {
    LogF(kLogSevere, kSource, "ERROR|Journal|write to %s failed|ERR=%d", path_.c_str(), errno);
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (place[i].replaced != 0) open_.Remove(place[i].replaced);
    records[i].id = nextId_++;
    open_.Add(records[i].id, at + place[i].at, static_cast<uint32_t>(place[i].length));
  }
}

void Journal::Close(uint64_t id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (fd_ < 0 || !open_.Remove(id)) return;
  if (open_.Empty() && size_ >= kEmptyBytes) {
    // Everything is stored: the file starts again empty (not at every
    // quiet moment: a truncation costs more than many appends).
    if (::ftruncate(fd_, 0) == 0) {
      size_ = 0;
      return;
    }
  }
  line_.clear();
  AppendClose(line_, id);
  WriteLine(line_);
  // Rewritten once at most a quarter of it is still open.
  if (size_ > kCompactBytes && size_ > 4 * open_.Bytes()) CompactLocked();
  WakeFlusher(lk);
}

void Journal::RetireLocked(int fd) {
  if (fd == syncing_)
    retired_ = fd;  // the flusher closes it after its sync
  else
    ::close(fd);
}

void Journal::CompactLocked() {
  if (fd_ < 0) return;
  if (open_.Empty()) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    return;
  }
  // The open lines, read back from the file in windows: they lie in id order.
  constexpr size_t kWindow = 1 << 20;
  std::string all;
  all.reserve(open_.Bytes());
  std::string window;
  uint64_t windowAt = 0;
  bool read = true;
  open_.ForEach([&](OpenRecords::Span& s) {
    if (!read) return;
    if (s.offset < windowAt || s.offset + s.length > windowAt + window.size()) {
      windowAt = s.offset;
      read = ReadAt(fd_, windowAt, std::max<size_t>(kWindow, s.length), window);
    }
    const size_t from = std::min<size_t>(s.offset - windowAt, window.size());
    const std::string_view line = std::string_view(window).substr(from, s.length);
    read = read && IsRecordOf(line, s.id);
    if (read) all += line;
  });
  if (!read) {
    // Only after a failed write; the file grows on until its limit.
    if (!misplaced_)
      LogF(kLogSevere, kSource, "ERROR|Journal|%s not compacted: an open record is not where it was written",
           path_.c_str());
    misplaced_ = true;
    return;
  }
  const std::string tmp = path_ + ".tmp";
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (!WriteAll(fd, all) || ::fdatasync(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  RetireLocked(fd_);
  fd_ = fd;
  size_ = all.size();
  uint64_t at = 0;
  open_.ForEach([&](OpenRecords::Span& s) {
    s.offset = at;
    at += s.length;
  });
}

void Journal::FlushLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return dirty_ || stopping_; });
    if (stopping_) break;
    dirty_ = false;
    // Synced without the lock: a compaction that replaces it meanwhile
    // leaves it open for this sync.
    const int fd = syncing_ = fd_;
    lk.unlock();
    ::fdatasync(fd);
    lk.lock();
    syncing_ = -1;
    if (retired_ >= 0) ::close(std::exchange(retired_, -1));
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kFlushIntervalMs));
    lk.lock();
  }
}

namespace {
// "<v1> <v2> ... " (each value followed by a space).
std::string Fields(std::initializer_list<uint32_t> values) {
  char buf[64];
  char* p = buf;
  for (uint32_t v : values) {
    p = std::to_chars(p, buf + sizeof buf - 1, v).ptr;
    *p++ = ' ';
  }
  return std::string(buf, p);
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
