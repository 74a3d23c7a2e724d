// What the database could not take yet, in arrival order: each entry is one
// try at storing a journaled event (an MO, a status report, an MT mark or an
// outcome). An entry is tried at once unless older ones wait; one that fails
// waits, and a drainer thread tries the oldest again until it is stored,
// then the next. Nothing is given up: while the database is unreachable the
// oldest is tried once a second; while it is reachable and refuses it (a
// missing grant, a changed procedure, a lock-wait time-out), the pause grows
// from one second to a minute, with a level-1 line naming the database's
// error when the refusals begin and once a minute while they go on. Once the
// database has refused everything it was given for the set-aside bound (ten
// minutes), a refused entry is set aside: written to the set-aside file (a
// journal of its own beside the journal) and its journal record closed, so
// that what follows it is stored; the next start, and each
// re-initialisation, replay that file. A stored entry's journal record is
// closed. At a stop whatever still waits stays open in the journal.
//
// Threads: Store from pool workers, the MT thread and the receive threads;
// Waiting from the MT thread; Start/Stop from the service's start and stop.
// The queue, the refusal state, the stop flag and the drainer's wake-up are
// guarded by mu_; the two journals guard themselves.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/journal/Journal.h"

namespace relay {

class StoreQueue {
 public:
  // One try: kStored, kDown (the database is unreachable: try again later)
  // or kRefused (the database is there and refused it).
  enum Result { kRefused = -1, kDown = 0, kStored = 1 };
  // A try's result and, when refused, the database's error as it said it.
  struct Tried {
    Tried(Result r = kDown, std::string e = {}) : result(r), error(std::move(e)) {}
    Result result;
    std::string error;
  };
  using Attempt = std::function<Tried()>;
  static Tried Of(bool stored, bool reachable, std::string error = {}) {
    return {stored ? kStored : reachable ? kRefused : kDown, stored ? std::string() : std::move(error)};
  }
  // One entry: its journal record (0 none), its try, and what the set-aside
  // file keeps of it (empty: it is never set aside), a word for the log, and
  // its record in the set-aside file when it came from there (0 none).
  struct Entry {
    uint64_t journalId = 0;
    Attempt attempt;
    std::string aside;
    const char* what = "record";
    uint64_t asideId = 0;
    // A Submit row whose mark this is (0 none): the poll must not hand the
    // row over again while the mark waits here or lies set aside.
    uint32_t heldRow = 0;
    // Journal records that close with this one's (the other parts of a
    // joined long MO): until then a restart would join them again.
    std::vector<uint64_t> alsoClose;
  };

  static constexpr uint32_t kRetryPauseMs = 1000;
  static constexpr uint32_t kMaxRefusedPauseMs = 60000;
  static constexpr uint32_t kSetAsideAfterMs = 600000;
  static constexpr uint32_t kReportEveryMs = 60000;

  explicit StoreQueue(Journal& journal) : journal_(journal) {}
  ~StoreQueue() { Stop(); }
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  // Where entries are set aside (open, or null: none is set aside).
  void SetAsideIn(Journal* aside, std::string path);
  void Start();
  // Ends the drainer; entries still waiting keep their journal records.
  void Stop();

  // Queues without a try now: for work that must follow what waits.
  void Queue(uint64_t journalId, Attempt attempt);
  void Queue(Entry entry);
  bool Waiting() const;
  size_t WaitingCount() const;
  // Queues again, behind what waits, what this process has set aside: an
  // operator's re-initialisation once the database takes them. How many.
  size_t RequeueSetAside();
  // Records in the set-aside file now.
  size_t SetAsideCount() const;
  // Whether a mark of that row waits here or was set aside by this process.
  bool HoldsRow(uint32_t row) const;
  // Tests and the service's test settings: the pause between tries of the
  // oldest entry (1000 ms; a refused one's grows to 60 times it) and how long
  // refusals last before one is set aside (600000 ms).
  void SetRetryPause(uint32_t ms) { retryMs_ = ms; }
  void SetAsideAfter(uint32_t ms) { asideAfterMs_ = ms; }

 private:
  void Drain();
  // The oldest entry was refused: logs, and sets it aside past the bound.
  // True when it left the queue. Called with mu_ held (`lk`).
  bool Refused(std::unique_lock<std::mutex>& lk, const std::string& error);
  void Report(const char* what, const std::string& error, uint32_t now);

  Journal& journal_;
  Journal* aside_ = nullptr;
  std::string asidePath_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;
  bool stopping_ = false;
  bool running_ = false;
  uint32_t frontRefusals_ = 0;  // of the oldest entry, in a row
  bool refusing_ = false;       // the database has refused everything since refusedSince_
  uint32_t refusedSince_ = 0;   // tick of the first refusal of this run of them
  uint32_t reportedAt_ = 0;     // tick of the last refusal line
  size_t refusedCount_ = 0;     // refusals in this run of them
  size_t setAside_ = 0;         // entries set aside by this process
  size_t waited_ = 0;           // entries queued since the queue was last empty
  // Entries this process set aside, kept for RequeueSetAside (their
  // records stay open in the set-aside file until stored).
  std::deque<Entry> asideItems_;
  std::thread drainer_;
  std::atomic<uint32_t> retryMs_{kRetryPauseMs};
  std::atomic<uint32_t> asideAfterMs_{kSetAsideAfterMs};
};

}  // namespace relay
