#include "common/ItemRing.h"
#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Items that block until the gate opens, counting runs and frees.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  }
};

struct Counters {
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
  std::atomic<int> freed{0};
};

struct TestItem : WorkItem {
  Counters& c;
  Gate* gate;
  explicit TestItem(Counters& cc, Gate* g = nullptr) : c(cc), gate(g) {}
  ~TestItem() override { ++c.freed; }
};

struct TestWorker : IWorker {
  void Execute(WorkItem* item) override {
    auto* t = static_cast<TestItem*>(item);
    ++t->c.started;
    if (t->gate) t->gate->Wait();
    ++t->c.ran;
  }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace

TEST(ThreadPool, LoadStateByBusyShare) {
  struct Case {
    unsigned busy;
    int state;
  } cases[] = {{9, 0}, {1, 1}, {2, 2}, {8, 2}, {0, 1}, {10, 0}};
  TestWorker worker;
  for (const Case& c : cases) {
    CThreadPool pool;
    Counters counters;
    Gate gate;
    ASSERT_TRUE(pool.Create(10, 10));
    for (unsigned i = 0; i < c.busy; ++i) pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
    ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == c.busy; }));
    EXPECT_EQ(pool.GetLoadState(), c.state) << c.busy << " busy of 10";
    gate.Open();
    EXPECT_TRUE(pool.Stop().empty());
    EXPECT_EQ(counters.ran.load(), static_cast<int>(c.busy));
    EXPECT_EQ(counters.freed.load(), static_cast<int>(c.busy));
  }
  CThreadPool empty;
  EXPECT_EQ(empty.GetLoadState(), 2);
}

TEST(ThreadPool, GrowsAndRetiresByAtMostTwoWithinBounds) {
  TestWorker worker;
  {
    // 11 workers all busy at a tick: one more, up to the maximum of 12.
    CThreadPool pool;
    Counters counters;
    Gate gate;
    ASSERT_TRUE(pool.Create(11, 12));
    for (int i = 0; i < 11; ++i) pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
    ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 11; }));
    pool.ManagerTick();
    EXPECT_EQ(pool.ThreadCount(), 12u);
    pool.ManagerTick();
    EXPECT_EQ(pool.ThreadCount(), 12u);  // never above the maximum
    gate.Open();
    EXPECT_TRUE(pool.Stop().empty());
  }
  {
    // Minimum 10, 10 busy: two more at a tick.
    CThreadPool pool;
    Counters counters;
    Gate gate;
    ASSERT_TRUE(pool.Create(10, 20));
    for (int i = 0; i < 10; ++i) pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
    ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 10; }));
    pool.ManagerTick();
    EXPECT_EQ(pool.ThreadCount(), 12u);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 0; }));
    // All idle now: retire two, then the rest stays at the minimum.
    pool.ManagerTick();
    EXPECT_TRUE(WaitFor([&] { return pool.ThreadCount() == 10; }));
    pool.ManagerTick();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.ThreadCount(), 10u);
    EXPECT_TRUE(pool.Stop().empty());
  }
  {
    // 11 idle workers above a minimum of 10: one retires.
    CThreadPool pool;
    ASSERT_TRUE(pool.Create(10, 11));
    pool.AddThreads();
    EXPECT_EQ(pool.ThreadCount(), 11u);
    pool.ManagerTick();
    EXPECT_TRUE(WaitFor([&] { return pool.ThreadCount() == 10; }));
    EXPECT_TRUE(pool.Stop().empty());
  }
}

TEST(ThreadPool, ManagerThreadGrowsOnItsOwnTick) {
  TestWorker worker;
  CThreadPool pool;
  Counters counters;
  Gate gate;
  pool.SetManagerInterval(50);
  ASSERT_TRUE(pool.Create(2, 6));
  for (int i = 0; i < 2; ++i) pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
  EXPECT_TRUE(WaitFor([&] { return pool.ThreadCount() >= 4; }));
  gate.Open();
  EXPECT_TRUE(pool.Stop().empty());
}

TEST(ThreadPool, StopsFiveHundredIdleWorkersCleanly) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(500, 800));
  EXPECT_EQ(pool.ThreadCount(), 500u);
  EXPECT_TRUE(pool.Stop().empty());
  auto codes = pool.LastStopExitCodes();
  EXPECT_EQ(codes.size(), 500u);
  for (auto& [id, code] : codes) EXPECT_EQ(code, 0) << id;
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(ThreadPool, QueuedWorkRunsBeforeStopAndLaterPostsFail) {
  TestWorker worker;
  CThreadPool pool;
  Counters counters;
  ASSERT_TRUE(pool.Create(2, 4));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(counters)));
  EXPECT_TRUE(pool.Stop().empty());
  EXPECT_EQ(counters.ran.load(), 100);
  EXPECT_FALSE(pool.Post(&worker, std::make_unique<TestItem>(counters)));
  EXPECT_EQ(counters.freed.load(), 101);  // the refused temporary, freed by the caller unrun
  EXPECT_EQ(counters.ran.load(), 100);
}

TEST(ThreadPool, BlockedItemIsAbandonedWithNinetyNineAndPoolCanBeCreatedAgain) {
  TestWorker worker;
  CThreadPool pool;
  Counters counters;
  Gate gate;
  ASSERT_TRUE(pool.Create(3, 4));
  pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
  ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 1; }));
  // Hold the other two workers too, so that two more items stay queued.
  Counters queued;
  for (int i = 0; i < 2; ++i) pool.Post(&worker, std::make_unique<TestItem>(counters, &gate));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(queued)));
  ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 3; }));
  // Waits the full stop time for the blocked workers, then hands back what
  // they left queued, unrun and not freed.
  std::vector<CThreadPool::Unrun> unrun = pool.Stop();
  EXPECT_EQ(unrun.size(), 2u);
  EXPECT_EQ(queued.ran.load(), 0);
  EXPECT_EQ(queued.freed.load(), 0);
  for (auto& u : unrun) {
    EXPECT_EQ(u.worker, &worker);
    u.worker->Execute(u.item.get());
  }
  unrun.clear();
  EXPECT_EQ(queued.ran.load(), 2);
  EXPECT_EQ(queued.freed.load(), 2);
  auto codes = pool.LastStopExitCodes();
  int abandoned = 0;
  for (auto& [id, code] : codes) abandoned += code == CThreadPool::kAbandonedExitCode;
  EXPECT_EQ(abandoned, 3);
  EXPECT_EQ(codes.size(), 3u);

  ASSERT_TRUE(pool.Create(10, 20));
  EXPECT_EQ(pool.ThreadCount(), 10u);
  // The abandoned thread finishes on its own once unblocked and harms nobody.
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return counters.freed.load() == 3; }));
  // It ends instead of serving the new run's queue.
  EXPECT_TRUE(pool.WaitForAbandoned(5000));
  Counters later;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(later)));
  EXPECT_TRUE(WaitFor([&] { return later.ran.load() == 20; }));
  EXPECT_TRUE(pool.Stop().empty());
}

// Recycled items: a producer's ring hands out free items, takes them back
// from whichever worker ran them, lends heap items past its bound, and lives
// on while the pool holds items of a producer that has gone.
struct RingItem : WorkItem {
  int value = 0;
  std::atomic<int>* sum = nullptr;
};
struct RingWorker : IWorker {
  Gate* gate = nullptr;
  void Execute(WorkItem* item) override {
    if (gate) gate->Wait();
    auto* r = static_cast<RingItem*>(item);
    r->sum->fetch_add(r->value);
  }
};

TEST(ItemRing, ItemsComeBackFromWorkersAndOutliveTheirProducer) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(4, 4));
  std::atomic<int> sum{0};
  Gate gate;
  RingWorker worker;
  worker.gate = &gate;
  std::weak_ptr<ItemRing<RingItem>> left;
  std::set<RingItem*> handedOut;
  {
    auto ring = std::make_shared<ItemRing<RingItem>>(2);
    left = ring;
    for (int i = 1; i <= 3; ++i) {  // the third is a heap item: two are kept
      auto item = ring->Take();
      handedOut.insert(item.get());
      item->value = i;
      item->sum = &sum;
      ASSERT_TRUE(pool.Post(&worker, std::move(item)));
    }
    EXPECT_EQ(handedOut.size(), 3u);
  }  // the producer is gone while its items wait
  EXPECT_FALSE(left.expired());
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return sum.load() == 6; }));
  EXPECT_TRUE(WaitFor([&] { return left.expired(); })) << "the last item back frees the ring";

  // Items taken and given back in turn many times, each run once.
  worker.gate = nullptr;
  auto ring = std::make_shared<ItemRing<RingItem>>(8);
  sum = 0;
  for (int i = 0; i < 2000; ++i) {
    auto item = ring->Take();
    item->value = 1;
    item->sum = &sum;
    ASSERT_TRUE(pool.Post(&worker, std::move(item)));
  }
  ASSERT_TRUE(WaitFor([&] { return sum.load() == 2000; }));
  // An item dropped unposted goes back too.
  { auto item = ring->Take(); }
  EXPECT_TRUE(pool.Stop().empty());
}

// What a burst made a ring grow to goes back, the items still out excepted,
// and the ring grows again for the next burst.
struct Counted : WorkItem {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() override { --alive; }
};
TEST(ItemRing, ShrinkFreesOnlyItemsNotInUse) {
  auto ring = std::make_shared<ItemRing<Counted>>(8);
  std::vector<ItemRing<Counted>::Ptr> out;
  for (int i = 0; i < 6; ++i) out.push_back(ring->TakeFree(std::chrono::milliseconds(0)));
  EXPECT_EQ(Counted::alive, 6);
  out.resize(2);  // four come back, two stay out
  EXPECT_TRUE(ring->ShrinkTo(1));
  EXPECT_EQ(Counted::alive, 2);  // the two out: at most one is kept, and those cannot go
  EXPECT_FALSE(ring->ShrinkTo(1));
  out.clear();
  EXPECT_TRUE(ring->ShrinkTo(1));
  EXPECT_EQ(Counted::alive, 1);
  for (int i = 0; i < 8; ++i) {
    out.push_back(ring->TakeFree(std::chrono::milliseconds(0)));
    ASSERT_TRUE(out.back());
  }
  EXPECT_EQ(Counted::alive, 8);
  EXPECT_FALSE(ring->TakeFree(std::chrono::milliseconds(0)));  // still bounded
  out.clear();
  ring.reset();
  EXPECT_EQ(Counted::alive, 0);
}

// A post wakes a sleeper only when no awake worker can take the item: items
// posted in bursts and one at a time (workers falling asleep between them),
// from several threads, with every worker but one held busy, all run.
TEST(ThreadPool, NoItemIsLeftQueuedWhateverTheWorkersAreDoing) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(4, 4));
  TestWorker worker;
  Counters held, quick;
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(held, &gate)));
  ASSERT_TRUE(WaitFor([&] { return pool.BusyCount() == 3; }));
  // One worker left: a burst, then single items with pauses long enough for it to sleep.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(quick)));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(quick)));
  }
  ASSERT_TRUE(WaitFor([&] { return quick.ran == 220; })) << quick.ran;
  gate.Open();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) {
        pool.Post(&worker, std::make_unique<TestItem>(quick));
        if (i % 500 == 0) std::this_thread::sleep_for(3ms);
      }
    });
  for (auto& p : posters) p.join();
  EXPECT_TRUE(WaitFor([&] { return quick.ran == 10220 && held.ran == 3; })) << quick.ran;
  EXPECT_TRUE(pool.Stop().empty());
  EXPECT_EQ(quick.freed.load(), 10220);
  EXPECT_EQ(held.freed.load(), 3);
}

// A worker that has just run an item spins for the next one when a quick
// item and right behind it a burst of gated ones come: every item of the
// burst must start on an idle worker while the gate stays shut, none may
// wait behind a held one.
TEST(ThreadPool, BurstAfterAQuickItemStartsOnIdleWorkers) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(4, 4));
  TestWorker worker;
  int stranded = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Counters warm, quick, gated;
    Gate gate;
    std::vector<std::unique_ptr<TestItem>> burst;
    burst.push_back(std::make_unique<TestItem>(quick));
    for (int i = 0; i < 3; ++i) burst.push_back(std::make_unique<TestItem>(gated, &gate));
    ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(warm)));
    while (warm.freed.load() == 0) std::this_thread::yield();  // its worker turns to the queue now
    for (auto& item : burst) ASSERT_TRUE(pool.Post(&worker, std::move(item)));
    if (!WaitFor([&] { return gated.started.load() == 3; }, 5s)) ++stranded;
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return gated.freed.load() == 3 && quick.freed.load() == 1 && pool.BusyCount() == 0; }));
    if (trial % 4 == 0) std::this_thread::sleep_for(1ms);  // let some workers fall asleep between trials
  }
  EXPECT_EQ(stranded, 0) << "trials with an item left queued while workers slept";
  EXPECT_TRUE(pool.Stop().empty());
}

// Posts race a Stop: once it has begun they are refused and the poster keeps
// the item; every accepted item runs exactly once, none is freed unrun.
TEST(ThreadPool, PostsRefusedOnceStopHasBegunAndAcceptedOnesAllRun) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(4, 4));
  TestWorker worker;
  Counters held, racing;
  Gate gate;
  ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(held, &gate)));
  ASSERT_TRUE(WaitFor([&] { return held.started.load() == 1; }));
  std::atomic<int> accepted{0}, refusedKept{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (;;) {  // until a post is refused
        auto item = std::make_unique<TestItem>(racing);
        if (pool.Post(&worker, std::move(item))) {
          ++accepted;
          continue;
        }
        if (item) ++refusedKept;
        break;
      }
    });
  std::this_thread::sleep_for(2ms);
  std::thread stopper([&] { EXPECT_TRUE(pool.Stop().empty()); });
  // Stop waits for the held item: posts made now must be refused.
  ASSERT_TRUE(WaitFor([&] {
    if (!pool.Post(&worker, std::make_unique<TestItem>(racing))) return true;
    ++accepted;
    return false;
  }));
  EXPECT_EQ(held.ran.load(), 0);
  for (auto& p : posters) p.join();
  gate.Open();
  stopper.join();
  EXPECT_EQ(refusedKept.load(), 4);
  EXPECT_EQ(racing.ran.load(), accepted.load());
  EXPECT_EQ(held.ran.load(), 1);
}
