#include "common/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/completion_queue.h"

namespace {

constexpr intptr_t kQuitMarker = -1;
constexpr intptr_t kRetireMarker = -2;

// Tells the processor that this thread only waits, inside a spin.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A bare futex on a word of this process: the sleeping workers' wait. A
// condition variable would hand a woken worker the queue lock marked as
// contended, so its next unlock made one more system call per wake-up.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

struct Packet {
  IWorker* worker = nullptr;  // count field
  WorkItem* item = nullptr;   // key field
  intptr_t marker = 0;        // 0 work, -1 quit, -2 retire
};

// The workers' FIFO. At most one worker at a time, having found the queue
// empty, spins for a short while before it sleeps, and only while recent
// spins have found work; a post made meanwhile wakes nobody, the spinner
// takes it. A post wakes a sleeping worker only when no worker spins and
// those already woken for earlier posts cannot take the item. Whoever takes
// an item with more left behind than the spinner and the woken workers will
// take wakes one more sleeper, which does the same in its turn, so a backlog
// spreads over the idle workers one wake-up at a time and never waits behind
// a busy one. A worker whose item is done takes what is queued without
// sleeping. The queue outlives the pool's runs: each Create opens it for a
// new generation, and a worker of an earlier one (abandoned by a Stop, back
// from its item late) takes nothing more. Once a Stop has begun the queue
// refuses posts (Refuse) but still takes the pool's own quit packets.
// Everything is guarded by `m_` except `queued_` and `closing_`: copies of
// the queue's size and of `closed_`, written under `m_` and read without it
// by the spinner; and `wakes_`, the word the sleepers wait on, which a
// sleeper reads under `m_` and a waker bumps after its decision under `m_`.
class WorkQueue {
 public:
  uint64_t Open() {
    std::lock_guard<std::mutex> g(m_);
    closed_ = false;
    refusing_ = false;
    closing_.store(false, std::memory_order_release);
    return ++generation_;
  }

  // From now on only the pool's own packets (Post with `own`) are queued.
  void Refuse() {
    std::lock_guard<std::mutex> g(m_);
    refusing_ = true;
  }

  bool Post(const Packet& p, bool own = false) {
    bool wake;
    {
      LockSpinning();
      std::lock_guard<std::mutex> g(m_, std::adopt_lock);
      if (closed_ || (refusing_ && !own)) return false;
      q_.push_back(p);
      queued_.store(q_.size(), std::memory_order_release);
      wake = !spinning_ && sleeping_ > signalled_ && q_.size() > signalled_;
      if (wake) ++signalled_;
    }
    if (wake) WakeOne();
    return true;
  }

  // Blocks until a packet is there; false once the queue is closed or opened
  // for a later generation than the caller's.
  bool Take(Packet& out, uint64_t generation) {
    LockSpinning();
    std::unique_lock<std::mutex> g(m_, std::adopt_lock);
    for (;;) {
      if (closed_ || generation != generation_) return false;
      if (q_.empty() && !spinning_ && SpinPaysOffLocked()) {
        spinning_ = true;
        spinningNow_.store(true, std::memory_order_relaxed);
        g.unlock();
        const bool found = Spin();
        g.lock();
        spinning_ = false;
        spinningNow_.store(false, std::memory_order_relaxed);
        NoteSpinLocked(found);
        if (closed_ || generation != generation_) return false;
      }
      if (!q_.empty()) {
        PopLocked(out);
        const bool wake = WakeForBacklogLocked();
        g.unlock();
        if (wake) WakeOne();
        return true;
      }
      ++sleeping_;
      // A wake made after this read changes the word: the wait then returns at once.
      const uint32_t seen = wakes_.load(std::memory_order_acquire);
      g.unlock();
      FutexWait(wakes_, seen);
      LockSpinning();
      g = std::unique_lock<std::mutex>(m_, std::adopt_lock);
      --sleeping_;
      if (signalled_ > 0) --signalled_;
    }
  }

  // Whether a worker spins for work now: a post would be taken without a wake-up.
  bool Spinning() const { return spinningNow_.load(std::memory_order_relaxed); }

  std::vector<Packet> Close() {
    std::vector<Packet> left;
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
      closing_.store(true, std::memory_order_release);
      left.assign(q_.begin(), q_.end());
      q_.clear();
      queued_.store(0, std::memory_order_release);
    }
    wakes_.fetch_add(1, std::memory_order_release);
    FutexWake(wakes_, INT32_MAX);
    return left;
  }

  template <typename Pred>
  bool Any(Pred pred) {
    std::lock_guard<std::mutex> g(m_);
    return std::any_of(q_.begin(), q_.end(), pred);
  }

 private:
  // About one context switch's cost on the machines this runs on: a post that
  // comes within it is taken without any system call on either side.
  static constexpr auto kSpin = std::chrono::microseconds(30);
  static constexpr unsigned kSpinMisses = 4;
  static constexpr unsigned kSpinProbe = 16;

  // Posts and takes hold the lock for a few dozen instructions: a short spin
  // gets it far more cheaply than a sleep and a wake-up.
  void LockSpinning() {
    for (int i = 0; i < 64; ++i) {
      if (m_.try_lock()) return;
      CpuRelax();
    }
    m_.lock();
  }

  void WakeOne() {
    wakes_.fetch_add(1, std::memory_order_release);
    FutexWake(wakes_, 1);
  }

  void PopLocked(Packet& out) {
    out = q_.front();
    q_.pop_front();
    queued_.store(q_.size(), std::memory_order_release);
  }

  // After a take: true (and counted as signalled) when the items left are
  // more than the spinner and the workers already woken will take, and a
  // worker sleeps that could take one.
  bool WakeForBacklogLocked() {
    const size_t coming = signalled_ + (spinning_ ? 1 : 0);
    if (q_.size() <= coming || sleeping_ <= signalled_) return false;
    ++signalled_;
    return true;
  }

  // A spin costs its full length of processor time when nothing comes, so it
  // is made only while the last spins found work; after kSpinMisses misses in
  // a row only every kSpinProbe-th idle worker spins, to notice when posts
  // come close together again.
  bool SpinPaysOffLocked() {
    if (spinMisses_ < kSpinMisses) return true;
    return (++spinSkipped_ % kSpinProbe) == 0;
  }
  void NoteSpinLocked(bool found) {
    if (found) {
      spinMisses_ = 0;
      spinSkipped_ = 0;
    } else if (spinMisses_ < kSpinMisses) {
      ++spinMisses_;
    }
  }

  // True when work came (or the queue closes) within the spin.
  bool Spin() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0 || closing_.load(std::memory_order_acquire)) return true;
      CpuRelax();
      if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  std::mutex m_;
  std::atomic<uint32_t> wakes_{0};  // bumped by every wake, read by a worker before it sleeps
  std::deque<Packet> q_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> closing_{false};
  size_t sleeping_ = 0;   // workers asleep on wakes_, or on their way to it
  size_t signalled_ = 0;  // notifies not yet taken up by a woken worker
  bool spinning_ = false;
  std::atomic<bool> spinningNow_{false};  // spinning_, for a poster's guess without the lock
  unsigned spinMisses_ = 0;   // spins in a row that found nothing
  unsigned spinSkipped_ = 0;  // idle takes since the last spin, while spins miss
  bool closed_ = true;
  bool refusing_ = false;
  uint64_t generation_ = 0;
};

// Per worker: its busy flag (written by the worker alone, read by the load
// checks) and its end, which lets Stop wait for it with a deadline.
struct ExitState {
  std::atomic<uint8_t> busy{0};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void Finish() {
    {
      std::lock_guard<std::mutex> g(m);
      done = true;
    }
    cv.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_until(g, deadline, [&] { return done; });
  }
  bool Done() {
    std::lock_guard<std::mutex> g(m);
    return done;
  }
};

}  // namespace

struct CThreadPool::ThreadEntry {
  std::thread handle;
  std::shared_ptr<ExitState> exit;
};

// Shared with the threads, so a worker abandoned by Stop never touches freed memory.
struct CThreadPool::Core {
  MyCriticalSection lock;
  std::map<uint32_t, ThreadEntry> table;
  uint32_t nextId = 1;
  std::map<uint32_t, int> lastExitCodes;
  std::vector<std::shared_ptr<ExitState>> abandoned;  // still running after a Stop
  WorkQueue workers;  // Post needs no lock of the pool's
};

struct CThreadPool::Generation {
  platform::CompletionQueue<Packet> manager;
  uint64_t number = 0;  // the workers queue's generation of this run
};

CThreadPool::CThreadPool() : core_(std::make_shared<Core>()) {}

CThreadPool::~CThreadPool() {
  if (gen_) (void)Stop();  // an owner that did not stop the pool wants nothing back
}

bool CThreadPool::Create(unsigned minimum, unsigned maximum) {
  MyLockGuard g(core_->lock);
  if (gen_) return false;
  minimum_ = minimum;
  maximum_ = maximum < minimum ? minimum : maximum;
  gen_ = std::make_shared<Generation>();
  gen_->number = core_->workers.Open();
  manager_ = std::thread(&CThreadPool::ManagerProc, this, gen_);
  for (unsigned i = 0; i < minimum_; ++i) StartWorkerLocked();
  return true;
}

void CThreadPool::StartWorkerLocked() {
  uint32_t id = core_->nextId++;
  ThreadEntry& e = core_->table[id];
  e.exit = std::make_shared<ExitState>();
  e.handle = std::thread(&CThreadPool::WorkerProc, core_, gen_, id);
}

bool CThreadPool::Post(IWorker* worker, WorkItemPtr<WorkItem>&& item) {
  Packet p{worker, item.get(), 0};
  if (!core_->workers.Post(p)) return false;  // not running, or stopping: still the caller's
  (void)item.release();  // the queue owns it now
  return true;
}

int CThreadPool::GetLoadState() {
  MyLockGuard g(core_->lock);
  size_t total = core_->table.size();
  if (total == 0) return 2;
  size_t busy = 0;
  for (auto& [id, e] : core_->table)
    if (e.exit->busy.load(std::memory_order_relaxed)) ++busy;
  double load = static_cast<double>(busy) / static_cast<double>(total);
  if (load > 0.8) return 0;
  if (load < 0.2) return 1;
  return 2;
}

void CThreadPool::AddThreads() {
  MyLockGuard g(core_->lock);
  if (!gen_) return;
  long total = static_cast<long>(core_->table.size());
  long target = total + 2 < static_cast<long>(maximum_) ? total + 2 : static_cast<long>(maximum_);
  for (long i = 0; i < target - total; ++i) StartWorkerLocked();
}

void CThreadPool::ManagerTick() {
  if (GetLoadState() == 0) AddThreads();
  if (GetLoadState() == 1) {
    MyLockGuard g(core_->lock);
    if (!gen_) return;
    unsigned total = static_cast<unsigned>(core_->table.size());
    unsigned keep = total >= minimum_ + 2 ? total - 2 : minimum_;
    for (unsigned i = keep; i < total; ++i) core_->workers.Post(Packet{nullptr, nullptr, kRetireMarker}, true);
  }
}

void CThreadPool::ManagerProc(std::shared_ptr<Generation> gen) {
  for (;;) {
    Packet p;
    platform::TakeResult r = gen->manager.Take(p, managerIntervalMs_);
    if (r == platform::TakeResult::Closed) return;
    if (r == platform::TakeResult::Ok) {
      if (p.marker == kQuitMarker) return;
      continue;
    }
    ManagerTick();
  }
}

void CThreadPool::WorkerProc(std::shared_ptr<Core> core, std::shared_ptr<Generation> gen, uint32_t id) {
  std::shared_ptr<ExitState> exit;
  {
    MyLockGuard g(core->lock);
    auto it = core->table.find(id);
    if (it != core->table.end()) exit = it->second.exit;
  }
  for (;;) {
    Packet p;
    if (!core->workers.Take(p, gen->number)) break;
    if (p.marker == kRetireMarker) {
      MyLockGuard g(core->lock);
      auto it = core->table.find(id);
      if (it != core->table.end()) {
        it->second.handle.detach();
        core->table.erase(it);
      }
      break;
    }
    if (p.marker == kQuitMarker) break;
    if (exit) exit->busy.store(1, std::memory_order_relaxed);
    WorkItemPtr<WorkItem> item(p.item);
    if (p.worker) {
      try {
        p.worker->Execute(item.get());
      } catch (...) {
        // A failing item must not take the worker with it.
      }
    }
    item.reset();
    if (exit) exit->busy.store(0, std::memory_order_relaxed);
  }
  if (exit) exit->Finish();
}

std::vector<CThreadPool::Unrun> CThreadPool::Stop(const std::function<void()>& wake) {
  std::shared_ptr<Generation> gen;
  {
    MyLockGuard g(core_->lock);
    gen = gen_;
  }
  if (!gen) return {};

  // 0. No post is accepted from here on: what the queue holds is all the run
  // has to finish, and the posters keep what is refused.
  core_->workers.Refuse();

  // 1. The manager first; it takes the pool lock, so wait without holding it.
  gen->manager.Post(Packet{nullptr, nullptr, kQuitMarker});
  if (manager_.joinable()) manager_.join();
  gen->manager.Close();

  // 2. One quit packet per worker, behind the work already queued.
  std::vector<std::pair<uint32_t, std::shared_ptr<ExitState>>> collected;
  {
    MyLockGuard g(core_->lock);
    for (auto& [id, e] : core_->table) {
      collected.emplace_back(id, e.exit);
      core_->workers.Post(Packet{nullptr, nullptr, kQuitMarker}, true);
    }
  }

  // 3. Up to 10 s in all for every collected worker. Once no work is left in
  // the queue, the owner wakes what the last items may wait on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  bool woken = !wake;
  for (auto& [id, exit] : collected) {
    while (!woken) {
      const bool workLeft = core_->workers.Any([](const Packet& p) { return p.marker == 0; });
      if (!workLeft || std::chrono::steady_clock::now() >= deadline) {
        wake();
        woken = true;
        break;
      }
      if (exit->WaitUntil(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))))
        break;
    }
    exit->WaitUntil(deadline);
  }
  if (!woken) wake();

  // 4. Items no worker could take in time go back to the caller unrun.
  std::vector<Unrun> unrun;
  for (Packet& p : core_->workers.Close())
    if (p.marker == 0) unrun.push_back(Unrun{p.worker, WorkItemPtr<WorkItem>(p.item)});

  // 5, 6. Join the ended, abandon the rest with exit code 99, empty the table.
  MyLockGuard g(core_->lock);
  core_->lastExitCodes.clear();
  for (auto& [id, exit] : collected) {
    bool ended = exit->Done();
    core_->lastExitCodes[id] = ended ? 0 : kAbandonedExitCode;
    auto it = core_->table.find(id);
    if (it == core_->table.end()) continue;  // retired on its own meanwhile
    if (ended) {
      if (it->second.handle.joinable()) it->second.handle.join();
    } else {
      it->second.handle.detach();
      core_->abandoned.push_back(exit);
    }
  }
  core_->table.clear();
  gen_.reset();
  return unrun;
}

bool CThreadPool::WaitForAbandoned(uint32_t ms) {
  std::vector<std::shared_ptr<ExitState>> waiting;
  {
    MyLockGuard g(core_->lock);
    waiting = core_->abandoned;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool all = true;
  for (auto& e : waiting) all = e->WaitUntil(deadline) && all;
  MyLockGuard g(core_->lock);
  std::erase_if(core_->abandoned, [](const std::shared_ptr<ExitState>& e) { return e->Done(); });
  return all && core_->abandoned.empty();
}

unsigned CThreadPool::ThreadCount() {
  MyLockGuard g(core_->lock);
  return static_cast<unsigned>(core_->table.size());
}

bool CThreadPool::Spinning() const { return core_->workers.Spinning(); }

unsigned CThreadPool::BusyCount() {
  MyLockGuard g(core_->lock);
  unsigned n = 0;
  for (auto& [id, e] : core_->table)
    if (e.exit->busy.load(std::memory_order_relaxed)) ++n;
  return n;
}

std::map<uint32_t, int> CThreadPool::LastStopExitCodes() {
  MyLockGuard g(core_->lock);
  return core_->lastExitCodes;
}
