// The relay's journal: an append-only file (mobrelay.journal beside the log)
// of what it has acknowledged or accepted and not yet stored in the database:
// MOs and status reports before their CMPP_DELIVER_RESP, MT rows handed to
// the client (marks), submits before they are written, outcomes received.
// A record is written with write(2) before the event is acknowledged or
// handed on, so a killed process loses nothing already written; the file is
// flushed to the disk (fdatasync) by a flusher thread at most every few
// milliseconds, so a power cut can still lose the last few milliseconds.
//
// The file starts with the line kHeader; records are lines
// "<kind> <id> <hex payload> <crc>\n" and "D <id> <crc>\n" closes one, <crc>
// being the CRC-32C of the line before it as 8 hex digits. A line that fails
// its check is counted as damaged, a last line without its end as cut; such a
// file is kept aside (mobrelay.journal.damaged-<time>) when it is opened, and
// the replay proves nothing by a record's absence from it. A file without the
// header and without any checked line is an earlier version's: it is read
// unchecked, since its records may be acknowledged MOs, and proves nothing
// either. Every open rewrites the file with only the open records.
//
// What a record's absence proves also depends on how the last run ended: a
// record written with write(2) survives a killed process but not a power cut
// before its sync. So the header is followed by "B <id> <hex boot id> <crc>",
// the machine's boot the file was written in, and a clean end (the
// destructor, after its sync) appends "E <id> <crc>". A file that ends with
// that line, or was written in this same boot, holds every record its run
// wrote; any other may have lost its tail unseen, and proves nothing.
//
// When nothing is open and the file is past 1 MB it is emptied; past the
// compaction size with at most a quarter of it open, it is rewritten with
// only the open records. Past the size limit, or while writes fail, a write
// is refused (id 0), after a compaction when one makes room; a refused
// replace leaves the record it was to replace open. The callers do not
// acknowledge or hand on what was refused. The first refusal and the first
// success after it are logged at level 1.
//
// A record costs one write(2) and no allocation once the buffers have grown;
// the flusher is woken once per flush, after the writer let go of mu_.
//
// Threads and ownership: Open is called once, at the start, before any other
// thread uses the journal; then any thread may Append, Replace, Write and
// Close, and read the accessors. Every member is guarded by mu_, which each
// public call holds throughout (the pieces it calls, named ...Locked, expect
// it held). The flusher (JournalFlusher.h) is the one thread of the
// journal's own: it takes mu_ too, and syncs without it only a descriptor it
// noted, which a rewrite meanwhile leaves to it to close. The destructor runs
// once every caller is done: it stops the flusher, then writes the end.
//
// The pieces: JournalLine.h (the line format and its checks), JournalScan.h
// (reading the file at open), JournalRewrite.h (compaction and the rewrite),
// JournalFlusher.h (the syncs), JournalIo.h (whole reads and writes).
#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/journal/JournalFlusher.h"
#include "relay/journal/JournalPayload.h"
#include "relay/journal/OpenRecords.h"

namespace relay {

class Journal {
 public:
  enum Kind : char {
    kMo = 'M',       // an MO or status report received: its record
    kMark = 'K',     // an MT row handed to the client: SubmitID, format, segments
    kSent = 'S',     // a submit about to be written: SubmitID
    kOutcome = 'O',  // an outcome to store: SubmitID, Msg_Id text, result
    kSetAside = 'A', // in the set-aside file: a store the database refused (StoreCall)
  };
  struct Entry {
    uint64_t id;
    Kind kind;
    std::string payload;  // bytes
  };

  static constexpr uint64_t kDefaultLimitBytes = 256ull << 20;
  static constexpr uint64_t kCompactBytes = 8ull << 20;
  static constexpr uint64_t kEmptyBytes = 1ull << 20;  // emptied when nothing is open past this
  static constexpr int kFlushIntervalMs = journal::Flusher::kIntervalMs;
  static constexpr std::string_view kHeader = "# mobrelay journal 2: each line ends with its CRC-32C\n";

  // What Open found in the file.
  struct Found {
    size_t damaged = 0;      // lines that failed their check
    size_t cut = 0;          // a last line without its end
    bool unchecked = false;  // an earlier version's file, without checksums
    std::string keptAside;   // where the damaged file was kept ("" none)
    // The last run ended cleanly, or in this boot: no written record was lost.
    bool tailKept = true;
    // Every line that is there passed its check.
    bool Intact() const { return damaged == 0 && cut == 0 && !unchecked; }
    // Whether a record missing from the file proves it was never written.
    bool Proven() const { return Intact() && tailKept; }
  };
  // Why the journal refuses writes now.
  enum class Health { kWriting, kFull, kFailing };

  Journal() = default;
  // Writes the clean end and syncs: the file then proves what it lacks.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (creating, mode 0600) the file and reads the records still open in
  // it, which Leftover returns in their order. False with errno on failure;
  // Refused() then tells a file refused with a level-1 line: a symbolic link,
  // not a regular file, another user's, or writable by group or others.
  bool Open(const std::string& path, uint64_t limitBytes = kDefaultLimitBytes);
  // The boot the file is written in (the kernel's boot id by default); tests
  // set another before Open to play a restart of the machine.
  void SetBootId(std::string id);
  bool IsOpen() const;
  bool Refused() const;
  // What the file held open when it was opened: the previous run's.
  std::vector<Entry> Leftover() const;
  Found Opened() const;
  Health State() const;

  // Writes a record; its id, or 0 when the journal is not open, the write
  // failed or the size limit is reached (one level-1 log line the first time).
  uint64_t Append(Kind kind, std::string_view payload);
  // Closes a record (0 is ignored).
  void Close(uint64_t id);
  // Appends a record and closes `replaced` in one write, so that a kill
  // leaves either the old record open or the new one, never both.
  uint64_t Replace(uint64_t replaced, Kind kind, std::string_view payload);
  // A record written with others: the open record it replaces (0: none) and,
  // once written, its id (0 when refused, as from Append).
  struct Record {
    Kind kind;
    std::string_view payload;
    uint64_t replaced = 0;
    uint64_t id = 0;
  };
  // Writes records that go to the disk together in their order, with one
  // write(2) unless the size limit is near.
  void Write(std::span<Record> records);
  // Open records, for tests and the summary line.
  size_t OpenCount() const;
  uint64_t SizeBytes() const;

 private:
  bool WriteLineLocked(std::string_view line);
  bool WriteHeaderLocked();
  // Writes `text` (the header first into an empty file), noting at what
  // offset; after a failure makes room once and tries again.
  bool PutLocked(std::string_view text, uint64_t& at);
  bool ReclaimLocked();
  void WriteLocked(std::span<Record> records);
  void NoteWriteLocked(bool ok, int error);
  // Cuts the file to nothing; false (the file as it was) when that fails.
  bool EmptyLocked();
  void CompactLocked();
  // Puts `content` in place of the file (temporary file, sync, rename).
  bool ReplaceFileLocked(const std::string& content);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  uint64_t limit_ = kDefaultLimitBytes;
  uint64_t size_ = 0;
  uint64_t nextId_ = 1;
  bool full_ = false;
  bool failing_ = false;    // the last write failed: logged once, and when one succeeds again
  bool refused_ = false;
  Found found_;
  bool misplaced_ = false;  // a compaction found an open record elsewhere: logged once
  std::string line_;        // the record being written, kept for its capacity
  std::string bootId_;      // "" until Open reads it (or a test sets it)
  std::string preamble_;    // the header and the boot line that begin every file (made by Open)
  OpenRecords open_;
  std::vector<Entry> leftover_;
  journal::Flusher flusher_{mu_, fd_};  // after mu_ and fd_, which it uses
};

}  // namespace relay
