// MarkWriter: the marks of a poll are stored in their order beside the MT
// thread, the poll's end waits for every one of them, and a failed mark
// sends it and the rest of its poll to the store queue, in order.
#include "relay/core/MarkWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace relay {
namespace {

struct Recorder {
  std::mutex m;
  std::vector<uint32_t> stored, deferred;
  uint32_t failAt = 0;  // this SubmitID fails to store
  std::thread::id storeThread;
  bool Store(const MarkWriter::Mark& mark) {
    std::lock_guard<std::mutex> g(m);
    storeThread = std::this_thread::get_id();
    if (mark.submitId == failAt) return false;
    stored.push_back(mark.submitId);
    return true;
  }
  void Defer(const MarkWriter::Mark& mark) {
    std::lock_guard<std::mutex> g(m);
    deferred.push_back(mark.submitId);
  }
};

MarkWriter::Store StoreTo(Recorder& r) {
  return [&r](const MarkWriter::Mark& m, size_t) { return r.Store(m); };
}
MarkWriter::Defer DeferTo(Recorder& r) {
  return [&r](const MarkWriter::Mark& m) { r.Defer(m); };
}

TEST(MarkWriter, StoresInOrderBesideTheCallerAndAFailureDefersTheRestOfThePoll) {
  Recorder rec;
  MarkWriter writer(1, StoreTo(rec), DeferTo(rec));
  for (uint32_t id = 1; id <= 200; ++id) ASSERT_TRUE(writer.Hand({id, 8, 1}));
  EXPECT_TRUE(writer.Drain());
  ASSERT_EQ(rec.stored.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(rec.stored[i], i + 1);
  EXPECT_NE(rec.storeThread, std::this_thread::get_id());
  EXPECT_TRUE(rec.deferred.empty());

  // Mark 203 fails: it and every later mark of the poll wait in the store
  // queue, in their order, and the caller learns of it.
  rec.stored.clear();
  rec.failAt = 203;
  bool refused = false;
  for (uint32_t id = 201; id <= 206; ++id) {
    refused = !writer.Hand({id, 0, 2}) || refused;
    if (id == 203)  // the caller reads no further row once it knows
      while (!writer.Failed()) std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writer.Drain());
  EXPECT_EQ(rec.stored, (std::vector<uint32_t>{201, 202}));
  EXPECT_EQ(rec.deferred, (std::vector<uint32_t>{203, 204, 205, 206}));

  // The next poll starts clean.
  rec.failAt = 0;
  EXPECT_FALSE(writer.Failed());
  ASSERT_TRUE(writer.Hand({300, 0, 1}));
  EXPECT_TRUE(writer.Drain());
  EXPECT_EQ(rec.stored.back(), 300u);
}

// The poll's end waits for a mark still on its way to the database.
TEST(MarkWriter, DrainWaitsForEveryMarkOfThePoll) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, inside = false;
  std::atomic<int> stored{0};
  MarkWriter writer(
      1, [&](const MarkWriter::Mark&, size_t) {
        std::unique_lock<std::mutex> g(m);
        inside = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
        ++stored;
        return true;
      },
      [](const MarkWriter::Mark&) {});
  ASSERT_TRUE(writer.Hand({1, 0, 1}));
  ASSERT_TRUE(writer.Hand({2, 0, 1}));
  std::atomic<bool> drained{false};
  std::thread poll([&] {
    writer.Drain();
    drained = true;
  });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return inside; }));
    EXPECT_FALSE(drained.load());
    open = true;
  }
  cv.notify_all();
  poll.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(stored.load(), 2);
}

// Four lanes: every mark is stored or deferred exactly once, on a lane of
// the four, also when one fails while the others are storing.
TEST(MarkWriter, LanesStoreEveryMarkOnceAndAFailureStillDefersTheRest) {
  Recorder rec;
  std::mutex m;
  std::vector<size_t> lanes;
  MarkWriter writer(
      4,
      [&](const MarkWriter::Mark& mark, size_t lane) {
        {
          std::lock_guard<std::mutex> g(m);
          lanes.push_back(lane);
        }
        return rec.Store(mark);
      },
      DeferTo(rec));
  rec.failAt = 150;
  for (uint32_t id = 1; id <= 400; ++id) writer.Hand({id, 0, 1});
  EXPECT_FALSE(writer.Drain());
  std::vector<uint32_t> all = rec.stored;
  all.insert(all.end(), rec.deferred.begin(), rec.deferred.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 400u);
  for (uint32_t i = 0; i < 400; ++i) EXPECT_EQ(all[i], i + 1);
  EXPECT_NE(std::find(rec.deferred.begin(), rec.deferred.end(), 150u), rec.deferred.end());
  EXPECT_TRUE(std::is_sorted(rec.deferred.begin() + 1, rec.deferred.end()));  // the rest in their order
  for (size_t lane : lanes) EXPECT_LT(lane, 4u);
}

// Ending the writer stores what was handed first.
TEST(MarkWriter, EndingStoresWhatWasHanded) {
  Recorder rec;
  {
    MarkWriter writer(1, StoreTo(rec), DeferTo(rec));
    for (uint32_t id = 1; id <= 50; ++id) writer.Hand({id, 0, 1});
  }
  EXPECT_EQ(rec.stored.size(), 50u);
}

}  // namespace
}  // namespace relay
