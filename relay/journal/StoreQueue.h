// What the database could not take yet, in arrival order: each entry is one
// try at storing a journaled event (an MO, a status report, an MT mark or an
// outcome). An entry is tried at once unless older ones wait; one that fails
// waits, and a drainer thread tries the oldest again once a second until it
// is stored, then the next. One the database refuses (it is reachable and
// says no) twice in a row is given up with a log line, as without a queue. A stored entry's journal record is closed. At a
// stop whatever still waits stays open in the journal for the next start.
//
// Threads: Store from pool workers, the MT thread and the receive threads;
// Waiting from the MT thread; Start/Stop from the service's start and stop.
// The queue, the stop flag and the drainer's wake-up are guarded by mu_.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "relay/journal/Journal.h"

namespace relay {

class StoreQueue {
 public:
  // One try: kStored, kDown (the database is unreachable: try again later)
  // or kRefused (the database is there and refused it).
  enum Result { kRefused = -1, kDown = 0, kStored = 1 };
  using Attempt = std::function<Result()>;
  static Result Of(bool stored, bool reachable) { return stored ? kStored : reachable ? kRefused : kDown; }
  // Tries in a row a refused entry gets before it is given up.
  static constexpr int kRefusalsToGiveUp = 2;

  explicit StoreQueue(Journal& journal) : journal_(journal) {}
  ~StoreQueue() { Stop(); }
  StoreQueue(const StoreQueue&) = delete;
  StoreQueue& operator=(const StoreQueue&) = delete;

  void Start();
  // Ends the drainer; entries still waiting keep their journal records.
  void Stop();

  // Queues without a try now: for work that must follow what waits.
  void Queue(uint64_t journalId, Attempt attempt);
  bool Waiting() const;
  size_t WaitingCount() const;
  // Tests: the pause between tries of the oldest entry (1000 ms).
  void SetRetryPause(uint32_t ms) { retryMs_ = ms; }

 private:
  struct Item {
    uint64_t journalId;
    Attempt attempt;
  };
  void Drain();

  Journal& journal_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopping_ = false;
  bool running_ = false;
  int refusals_ = 0;   // of the oldest entry, in a row
  size_t waited_ = 0;  // entries queued since the queue was last empty
  std::thread drainer_;
  std::atomic<uint32_t> retryMs_{1000};
};

}  // namespace relay
