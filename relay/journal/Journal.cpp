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
#include <ctime>
#include <utility>

#include "relay/journal/Crc32c.h"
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

// Ends the line begun at `from`: " <crc>\n", the CRC-32C of what lies between.
void EndLine(std::string& out, size_t from) {
  static const char k[] = "0123456789abcdef";
  const uint32_t crc = Crc32c(std::string_view(out).substr(from));
  out += ' ';
  for (int shift = 28; shift >= 0; shift -= 4) out += k[(crc >> shift) & 15];
  out += '\n';
}

// "<kind> <id> <hex payload> <crc>\n".
void AppendRecord(std::string& out, char kind, uint64_t id, std::string_view payload) {
  const size_t from = out.size();
  out += kind;
  out += ' ';
  AppendDecimal(out, id);
  out += ' ';
  AppendHex(out, payload);
  EndLine(out, from);
}

// "D <id> <crc>\n", the close of record `id`; "E <id> <crc>\n", the clean end.
void AppendBare(std::string& out, char kind, uint64_t id) {
  const size_t from = out.size();
  out += kind;
  out += ' ';
  AppendDecimal(out, id);
  EndLine(out, from);
}
void AppendClose(std::string& out, uint64_t id) { AppendBare(out, 'D', id); }

constexpr char kBoot = 'B';  // the boot the file is written in
constexpr char kEnd = 'E';   // the clean end of a run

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

bool IsHex(std::string_view hex) {
  if (hex.size() % 2) return false;
  for (char c : hex)
    if (Nibble(c) < 0) return false;
  return true;
}

// One line of the file, its end taken off.
struct Line {
  char kind = 0;
  uint64_t id = 0;
  std::string_view hex;
};

// Parses "<kind> <id>[ <hex>]" followed, when `checked`, by " <crc>" that
// must match. False for anything else.
bool ParseLine(std::string_view text, bool checked, Line& out) {
  if (checked) {
    if (text.size() < 9 || text[text.size() - 9] != ' ') return false;
    uint32_t crc = 0;
    for (char c : text.substr(text.size() - 8)) {
      const int n = Nibble(c);
      if (n < 0) return false;
      crc = crc << 4 | static_cast<uint32_t>(n);
    }
    text.remove_suffix(9);
    if (Crc32c(text) != crc) return false;
  }
  if (text.size() < 3 || text[1] != ' ') return false;
  out.kind = text[0];
  const std::string_view rest = text.substr(2);
  const size_t space = rest.find(' ');
  const std::string_view digits = rest.substr(0, space);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out.id);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || out.id == 0) return false;
  if (out.kind == 'D' || out.kind == kEnd) return space == std::string_view::npos;
  if (space == std::string_view::npos) return false;
  out.hex = rest.substr(space + 1);
  const bool known = out.kind == Journal::kMo || out.kind == Journal::kMark || out.kind == Journal::kSent ||
                     out.kind == Journal::kOutcome || out.kind == kBoot || out.kind == Journal::kSetAside;
  return known && IsHex(out.hex);
}

// Whether `text` is a file of this version: it has the header, or (the
// header damaged) any line that passes its check.
bool IsChecked(std::string_view text) {
  if (text.substr(0, Journal::kHeader.size()) == Journal::kHeader) return true;
  Line l;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
    if (ParseLine(text.substr(pos, nl - pos), true, l)) return true;
  return false;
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
    if (n > 1) aside += "-" + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) break;
  }
  return {};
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
    // Every record of the run is in the file before its end is: a sync
    // first, so the end never reaches the disk ahead of them.
    ::fdatasync(fd_);
    std::string end;
    AppendBare(end, kEnd, nextId_);
    if (WriteHeaderLocked() && WriteAll(fd_, end)) ::fdatasync(fd_);
    ::close(fd_);
  }
}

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
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  Found found;
  const bool checked = IsChecked(text);
  found.unchecked = !checked && !text.empty();
  std::map<uint64_t, Line> open;
  char lastKind = 0;        // of the last line that passed
  std::string_view bootHex;  // the boot the file was written in
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string_view line = std::string_view(text).substr(pos, nl - pos);
    if (pos == 0 && checked && text.compare(0, kHeader.size(), kHeader) == 0) continue;
    Line l;
    if (!ParseLine(line, checked, l)) {
      ++found.damaged;
      continue;
    }
    nextId_ = std::max<uint64_t>(nextId_, l.id + 1);
    lastKind = l.kind;
    if (l.kind == 'D')
      open.erase(l.id);
    else if (l.kind == kBoot)
      bootHex = l.hex;
    else if (l.kind != kEnd)
      open[l.id] = l;
  }
  if (pos < text.size()) found.cut = 1;
  if (bootId_.empty()) bootId_ = ReadBootId();
  std::string bootHexNow;
  AppendHex(bootHexNow, bootId_);
  // A run that ended cleanly wrote its end last; one killed in this boot left
  // every line it wrote in the kernel's keeping. Otherwise (a power cut, a
  // crash of the machine) the last lines may be gone without a trace.
  found.tailKept = text.empty() || (lastKind == kEnd && !found.cut) || (!bootId_.empty() && bootHex == bootHexNow);
  preamble_.assign(kHeader);
  AppendRecord(preamble_, kBoot, nextId_++, bootId_);
  // The file again, with only what is open and in this version's form.
  std::string content(preamble_);
  std::string payload;
  for (const auto& [id, l] : open) {
    Unhex(l.hex, payload);
    const size_t at = content.size();
    AppendRecord(content, l.kind, id, payload);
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
  } else if (!found.tailKept && !open.empty()) {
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
  flusher_ = std::thread([this] { FlushLoop(); });
  return true;
}

bool Journal::IsOpen() const {
  std::lock_guard<std::mutex> g(mu_);
  return fd_ >= 0;
}

std::vector<Journal::Entry> Journal::Leftover() const {
  std::lock_guard<std::mutex> g(mu_);
  return leftover_;
}

bool Journal::Refused() const {
  std::lock_guard<std::mutex> g(mu_);
  return refused_;
}

Journal::Found Journal::Opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return found_;
}

Journal::Health Journal::State() const {
  std::lock_guard<std::mutex> g(mu_);
  return failing_ ? Health::kFailing : full_ ? Health::kFull : Health::kWriting;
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

bool Journal::WriteHeaderLocked() { return size_ != 0 || WriteLine(preamble_); }

bool Journal::PutLocked(std::string_view text, uint64_t& at) {
  for (int attempt = 0;; ++attempt) {
    const bool headed = WriteHeaderLocked();
    at = size_;
    const bool ok = headed && WriteLine(text);
    // A full disk or file-size limit: what is closed is given back first (an
    // empty file, or only the open records), and the write tried once more.
    if (ok || attempt > 0 || !ReclaimLocked()) {
      NoteWriteLocked(ok, errno);
      return ok;
    }
  }
}

bool Journal::ReclaimLocked() {
  const int error = errno;
  const uint64_t before = size_;
  if (open_.Empty()) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
  } else if (size_ > preamble_.size() + open_.Bytes()) {
    CompactLocked();
  }
  errno = error;
  return size_ < before;
}

void Journal::NoteWriteLocked(bool ok, int error) {
  if (ok && failing_)
    LogF(kLogSevere, kSource, "信息：Journal|%s written again: events are journaled", path_.c_str());
  else if (!ok && !failing_)
    LogF(kLogSevere, kSource, "ERROR|Journal|write to %s failed|ERR=%d: new events are not journaled", path_.c_str(),
         error);
  failing_ = !ok;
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
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const uint64_t replaced = r.replaced != 0 && open_.Contains(r.replaced) ? r.replaced : 0;
    if (replaced != 0) AppendClose(line, replaced);
    const size_t at = line.size();
    AppendRecord(line, r.kind, nextId_ + i, r.payload);
    place[i] = {at, line.size() - at, replaced};
  }
  const uint64_t total = line.size();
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
      // A replaced record stays open: what it stands for is not written down
      // any other way.
      return;
    }
  }
  if (full_) {
    LogF(kLogSevere, kSource, "信息：Journal|%s below its limit again: events are journaled", path_.c_str());
    full_ = false;
  }
  uint64_t at = 0;
  if (!PutLocked(line, at)) return;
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
  // A close that does not get in leaves the record for a replay to repeat,
  // which the stores take as already done.
  uint64_t at = 0;
  PutLocked(line_, at);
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
  if (!ReplaceFileLocked(preamble_ + all)) return;
  uint64_t at = preamble_.size();
  open_.ForEach([&](OpenRecords::Span& s) {
    s.offset = at;
    at += s.length;
  });
}

bool Journal::ReplaceFileLocked(const std::string& content) {
  const std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());  // whatever lies there, a planted link included, is not written through
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (!WriteAll(fd, content) || ::fdatasync(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = error;
    return false;
  }
  // The rename itself is durable only once the folder is synced: a power cut
  // before that may bring back the old file.
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  RetireLocked(fd_);
  fd_ = fd;
  size_ = content.size();
  return true;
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
