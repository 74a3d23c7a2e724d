/*
 * Exercises CompletionQueue in three ways. It checks first-in-first-out order and a timed Take,
 * that Close wakes every blocked taker and hands back unconsumed items, and that concurrent
 * producers and consumers neither lose nor duplicate items.
 */
#include "platform/completion_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using platform::CompletionQueue;
using platform::TakeResult;

TEST(CompletionQueue, FifoAndTimeout) {
  CompletionQueue<int> q;
  EXPECT_TRUE(q.Post(1));
  EXPECT_TRUE(q.Post(2));
  int v = 0;
  EXPECT_EQ(q.Take(v, 0), TakeResult::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Take(v, 0), TakeResult::Ok);
  EXPECT_EQ(v, 2);
  // With the queue empty, a 10 ms wait ends in Timeout instead of blocking.
  EXPECT_EQ(q.Take(v, 10), TakeResult::Timeout);
}

TEST(CompletionQueue, CloseWakesEveryWaiterAndReturnsLeftovers) {
  CompletionQueue<int> q;
  std::atomic<int> closed{0};
  std::vector<std::thread> waiters;
  // Closes and joins on every way out, so a failed assertion leaves no joinable thread.
  struct Ender {
    CompletionQueue<int>& q;
    std::vector<std::thread>& ts;
    ~Ender() {
      // Close comes before join: without it, waiters still blocked in Take would never return and
      // join would hang.
      q.Close();
      for (auto& t : ts)
        if (t.joinable()) t.join();
    }
  } ender{q, waiters};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      int v;
      if (q.Take(v) == TakeResult::Closed) ++closed;
    });
  // Close only once all four wait inside Take: that is the wake-up under test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls Takers() for up to 30 seconds, so a queue that never counts its takers fails the test
  // instead of hanging it.
  while (q.Takers() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(q.Takers(), 4);
  auto left = q.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), 4);
  EXPECT_EQ(q.Takers(), 0);
  // The four waiters took nothing, so nothing is left; after Close a Post returns false.
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(q.Post(7));

  CompletionQueue<int> q2;
  q2.Post(5);
  q2.Post(6);
  auto rest = q2.Close();
  // Close returns the items not yet taken, in posting order.
  EXPECT_EQ(rest, (std::vector<int>{5, 6}));
}

TEST(CompletionQueue, ManyProducersManyConsumersLoseNothing) {
  CompletionQueue<int> q;
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < 3; ++c)
    ts.emplace_back([&] {
      int v;
      // Each consumer loops until Take reports something other than Ok, which Close brings about.
      while (q.Take(v) == TakeResult::Ok) {
        sum += v;
        ++taken;
      }
    });
  std::vector<std::thread> ps;
  for (int p = 0; p < 3; ++p)
    ps.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) q.Post(i);
    });
  for (auto& t : ps) t.join();
  while (taken.load() < 3 * kPer) std::this_thread::yield();
  q.Close();
  for (auto& t : ts) t.join();
  // Each producer posts 1..2000, which sums to 2000 x 2001 / 2 = 2001000; three producers give
  // 6003000.
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
}
