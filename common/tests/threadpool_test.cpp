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
    pool.Stop();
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
    pool.Stop();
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
    pool.Stop();
  }
  {
    // 11 idle workers above a minimum of 10: one retires.
    CThreadPool pool;
    ASSERT_TRUE(pool.Create(10, 11));
    pool.AddThreads();
    EXPECT_EQ(pool.ThreadCount(), 11u);
    pool.ManagerTick();
    EXPECT_TRUE(WaitFor([&] { return pool.ThreadCount() == 10; }));
    pool.Stop();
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
  pool.Stop();
}

TEST(ThreadPool, StopsFiveHundredIdleWorkersCleanly) {
  CThreadPool pool;
  ASSERT_TRUE(pool.Create(500, 800));
  EXPECT_EQ(pool.ThreadCount(), 500u);
  pool.Stop();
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
  pool.Stop();
  EXPECT_EQ(counters.ran.load(), 100);
  EXPECT_FALSE(pool.Post(&worker, std::make_unique<TestItem>(counters)));
  EXPECT_EQ(counters.freed.load(), 101);  // the refused item is freed unrun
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
  pool.Stop();  // waits the full stop time for the blocked worker
  auto codes = pool.LastStopExitCodes();
  int abandoned = 0;
  for (auto& [id, code] : codes) abandoned += code == CThreadPool::kAbandonedExitCode;
  EXPECT_EQ(abandoned, 1);
  EXPECT_EQ(codes.size(), 3u);

  ASSERT_TRUE(pool.Create(10, 20));
  EXPECT_EQ(pool.ThreadCount(), 10u);
  // The abandoned thread finishes on its own once unblocked and harms nobody.
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return counters.freed.load() == 1; }));
  // It ends instead of serving the new run's queue.
  EXPECT_TRUE(pool.WaitForAbandoned(5000));
  Counters later;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Post(&worker, std::make_unique<TestItem>(later)));
  EXPECT_TRUE(WaitFor([&] { return later.ran.load() == 20; }));
  pool.Stop();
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
  pool.Stop();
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
  pool.Stop();
  EXPECT_EQ(quick.freed.load(), 10220);
  EXPECT_EQ(held.freed.load(), 3);
}
