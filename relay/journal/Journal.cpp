// The journal's writing side: records and closes appended under mu_, the
// refusals at the size limit or while writes fail, and the clean end.
#include "relay/journal/Journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "relay/journal/JournalIo.h"
#include "relay/journal/JournalLine.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "journal";

}  // namespace

Journal::~Journal() {
  flusher_.Stop();
  if (fd_ >= 0) {
    // Every record of the run is in the file before its end is: a sync
    // first, so the end never reaches the disk ahead of them.
    ::fdatasync(fd_);
    std::string end;
    journal::AppendBare(end, journal::kEnd, nextId_);
    if (WriteHeaderLocked() && journal::WriteAll(fd_, end)) ::fdatasync(fd_);
    ::close(fd_);
  }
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

bool Journal::WriteLineLocked(std::string_view line) {
  if (!journal::WriteAll(fd_, line)) {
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
  flusher_.NoteDirtyLocked();
  return true;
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
  flusher_.Wake(lk);
}

bool Journal::WriteHeaderLocked() { return size_ != 0 || WriteLineLocked(preamble_); }

bool Journal::PutLocked(std::string_view text, uint64_t& at) {
  for (int attempt = 0;; ++attempt) {
    const bool headed = WriteHeaderLocked();
    at = size_;
    const bool ok = headed && WriteLineLocked(text);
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
  // A compaction empties the file when nothing is open.
  if (open_.Empty() || size_ > preamble_.size() + open_.Bytes()) CompactLocked();
  errno = error;
  return size_ < before;
}

bool Journal::EmptyLocked() {
  if (::ftruncate(fd_, 0) != 0) return false;
  size_ = 0;
  return true;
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
  const auto eachAlone = [&] {
    for (Record& r : records) WriteLocked({&r, 1});
  };
  if (records.size() > kMaxRecords) return eachAlone();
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
    if (replaced != 0) journal::AppendClose(line, replaced);
    const size_t at = line.size();
    journal::AppendRecord(line, r.kind, nextId_ + i, r.payload);
    place[i] = {at, line.size() - at, replaced};
  }
  const uint64_t total = line.size();
  if (size_ + total > limit_) {
    if (records.size() > 1) return eachAlone();  // each refused or not as it fits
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
  // Everything is stored: the file starts again empty (not at every quiet
  // moment: a truncation costs more than many appends).
  if (open_.Empty() && size_ >= kEmptyBytes && EmptyLocked()) return;
  line_.clear();
  journal::AppendClose(line_, id);
  // A close that does not get in leaves the record for a replay to repeat,
  // which the stores take as already done.
  uint64_t at = 0;
  PutLocked(line_, at);
  // Rewritten once at most a quarter of it is still open.
  if (size_ > kCompactBytes && size_ > 4 * open_.Bytes()) CompactLocked();
  flusher_.Wake(lk);
}

}  // namespace relay
