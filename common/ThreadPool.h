// CThreadPool: an elastic pool of worker threads fed by a completion queue.
// It runs (worker, item) pairs, grows by two threads a minute when more than
// 80 % of its workers are busy and retires two when fewer than 20 % are.
// A post wakes a sleeping worker only when those already woken for earlier
// posts cannot take it; each worker marks itself busy without the pool lock.
// An item accepted by Post is run, or handed back by Stop; once Stop has
// begun, Post refuses and the poster keeps the item.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/MySync.h"

// Base of every item posted to the pool. Once the item ran, or was dropped
// unrun, the pool calls Finished(), which frees it unless its owner recycles it.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void Finished() { delete this; }
};

struct WorkItemFinish {
  void operator()(WorkItem* item) const { item->Finished(); }
};
// An item on its way to the pool: ends with Finished() wherever it is dropped.
template <class Item>
using WorkItemPtr = std::unique_ptr<Item, WorkItemFinish>;

class IWorker {
 public:
  virtual ~IWorker() = default;
  virtual void Execute(WorkItem* item) = 0;
};

class CThreadPool {
 public:
  static constexpr int kAbandonedExitCode = 99;
  static constexpr uint32_t kStopWaitMs = 10000;
  static constexpr uint32_t kManagerIntervalMs = 60000;

  CThreadPool();
  virtual ~CThreadPool();  // stops the pool if its owner did not
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Starts the manager thread and `minimum` workers. False when already created.
  bool Create(unsigned minimum, unsigned maximum);
  // Queues the item; the pool owns it from then on. False when the pool is
  // not running or its Stop has begun: the caller keeps the item (it is moved
  // from only when accepted).
  bool Post(IWorker* worker, WorkItemPtr<WorkItem>&& item);
  template <class Item, class Deleter>
  bool Post(IWorker* worker, std::unique_ptr<Item, Deleter>&& item) {
    WorkItemPtr<WorkItem> queued(item.get());
    const bool accepted = Post(worker, std::move(queued));
    (void)queued.release();  // now the queue's, or still the caller's
    if (accepted) (void)item.release();
    return accepted;
  }
  // 0 when more than 80 % of the workers are busy, 1 when fewer than 20 %, else 2.
  int GetLoadState();
  void AddThreads();
  // An item that Post accepted and no worker could take before Stop's wait
  // ran out (every worker held by an item): handed back to Stop's caller.
  struct Unrun {
    IWorker* worker;
    WorkItemPtr<WorkItem> item;
  };
  // Refuses further posts, runs what is queued, ends every worker within 10 s
  // and abandons (exit code 99) those still running. `wake`, when given, is
  // called once while the workers finish their last items, after the queue
  // holds no more work: it should release whatever those items may be
  // blocked on. Returns the items left unrun.
  [[nodiscard]] std::vector<Unrun> Stop(const std::function<void()>& wake = {});
  // Waits up to `ms` for the workers the last Stops abandoned to return;
  // true when none is left running. Their owner keeps what they use alive
  // until then.
  bool WaitForAbandoned(uint32_t ms);

  // One pass of the manager thread's periodic work: grow, then retire.
  void ManagerTick();
  // The manager's period; 60000 ms unless a test shortens it before Create.
  void SetManagerInterval(uint32_t ms) { managerIntervalMs_ = ms; }

  unsigned ThreadCount();
  unsigned BusyCount();
  // A guess, without a lock: a worker is spinning for work, so a post made
  // now costs no wake-up.
  bool Spinning() const;
  unsigned Minimum() const { return minimum_; }
  unsigned Maximum() const { return maximum_; }
  // Exit code per worker of the last Stop: 0 ended, 99 had to be abandoned.
  std::map<uint32_t, int> LastStopExitCodes();

 private:
  struct Core;
  struct Generation;
  struct ThreadEntry;

  void StartWorkerLocked();
  static void WorkerProc(std::shared_ptr<Core> core, std::shared_ptr<Generation> gen, uint32_t id);
  void ManagerProc(std::shared_ptr<Generation> gen);

  std::shared_ptr<Core> core_;
  std::shared_ptr<Generation> gen_;  // queues of the current Create
  std::thread manager_;
  unsigned minimum_ = 0;
  unsigned maximum_ = 0;
  uint32_t managerIntervalMs_ = kManagerIntervalMs;
};
