// The long-MO store: joins in part order, both header forms, the sender and
// reference that make a message, missing and repeated parts, expiry, the
// bounds of the joined text, and the merger thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/log/Log.h"
#include "relay/merge/LongSMSLog.h"

namespace relay {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sink : ILongMOSink {
  struct Call {
    Bytes content;
    uint8_t udhi;
    uint8_t msgId0;
    int parts;
    std::set<uint64_t> journalIds;
  };
  void ProcessMO(const DeliverRecord& r, int parts, std::span<const uint64_t> ids) override {
    std::lock_guard<std::mutex> g(m);
    calls.push_back({Bytes(r.Msg_Content, r.Msg_Content + r.Msg_Length), r.TP_udhi, r.Msg_Id[0], parts,
                     std::set<uint64_t>(ids.begin(), ids.end())});
    terminatedAt = r.Msg_Content[r.Msg_Length];
  }
  void PartDropped(uint64_t id) override {
    std::lock_guard<std::mutex> g(m);
    dropped.insert(id);
  }
  std::set<uint64_t> dropped;
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
  std::mutex m;
  std::vector<Call> calls;
  uint8_t terminatedAt = 0xFF;
};

struct Options : ILongMOOptions {
  bool on = true;
  uint32_t maxParts = kDefaultMaxParts;
  bool DeliverExpiredPartsAlone() const override { return on; }
  uint32_t LongMOMaxParts() const override { return maxParts; }
};

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

std::unique_ptr<DeliverRecord> Part(const char* sender, const Bytes& header, const Bytes& text, uint8_t msgId0 = 1,
                                    uint32_t tick = 1000, int msgLength = -1) {
  auto r = std::make_unique<DeliverRecord>();
  std::memset(r.get(), 0, sizeof *r);
  r->Msg_Id[0] = msgId0;
  std::strcpy(r->Src_terminal_Id, sender);
  std::strcpy(r->Dest_Id, "10658000");
  r->TP_udhi = 1;
  Bytes content = header;
  content.insert(content.end(), text.begin(), text.end());
  std::memcpy(r->Msg_Content, content.data(), std::min<size_t>(content.size(), kKeptMoContent));
  r->Msg_Length = msgLength >= 0 ? static_cast<uint32_t>(msgLength) : static_cast<uint32_t>(content.size());
  r->RecvTick = tick;
  return r;
}

struct Store : ::testing::Test {
  Sink sink;
  Options options;
  uint32_t now = 1000;
  CLongSMSLog store{&sink, &options};
  void SetUp() override {
    store.SetClock([this] { return now; });
  }
};

TEST_F(Store, TwoPartsJoinInPartOrderWhicheverArrivesFirst) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    sink.calls.clear();
    auto p1 = Part("13900001111", B({5, 0, 3, 0x2A, 2, 1}), B({0x41, 0x42}), 1);
    auto p2 = Part("13900001111", B({5, 0, 3, 0x2A, 2, 2}), B({0x43, 0x44}), 2);
    EXPECT_TRUE(store.Add(reversed ? *p2 : *p1));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_TRUE(store.Add(reversed ? *p1 : *p2));
    ASSERT_EQ(sink.Count(), 1u);
    EXPECT_EQ(sink.calls[0].content, B({0x41, 0x42, 0x43, 0x44}));
    EXPECT_EQ(sink.calls[0].udhi, 0);
    EXPECT_EQ(sink.calls[0].parts, 2);
    EXPECT_EQ(sink.calls[0].msgId0, reversed ? 1 : 2);  // the part that arrived second
    EXPECT_EQ(store.StoredParts(), 0u);
  }
}

TEST_F(Store, SixteenBitReferenceAndMixedForms) {
  store.Add(*Part("A", B({6, 8, 4, 0x01, 0x2C, 2, 1}), B({'x'})));
  store.Add(*Part("A", B({6, 8, 4, 0x01, 0x2C, 2, 2}), B({'y'})));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({'x', 'y'}));
  // One sender, equal reference values in the two forms: one message.
  store.Add(*Part("A", B({5, 0, 3, 0x07, 2, 1}), B({'p'})));
  store.Add(*Part("A", B({6, 8, 4, 0x00, 0x07, 2, 2}), B({'q'})));
  ASSERT_EQ(sink.Count(), 2u);
  EXPECT_EQ(sink.calls[1].content, B({'p', 'q'}));
}

TEST_F(Store, SenderAndReferenceMakeTheMessage) {
  store.Add(*Part("13900001111", B({5, 0, 3, 9, 2, 1}), B({'a'})));
  store.Add(*Part("13900002222", B({5, 0, 3, 9, 2, 2}), B({'b'})));  // another sender
  store.Add(*Part("13900001111", B({5, 0, 3, 8, 2, 2}), B({'c'})));  // another reference
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(store.StoredParts(), 3u);
  store.Add(*Part("ab1", B({5, 0, 3, 9, 2, 1}), B({'d'})));
  store.Add(*Part("AB1", B({5, 0, 3, 9, 2, 2}), B({'e'})));  // case does not matter
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({'d', 'e'}));
}

// Every part's journal record goes with what it became, so that none is
// closed before the message it belongs to is stored, and none stays open.
TEST_F(Store, EachPartsJournalRecordGoesWithItsMessage) {
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 1}), B({'1'})), 11);
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 3}), B({'3'})), 13);
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 3}), B({'3'})), 23);  // a copy: dropped at once
  EXPECT_EQ(sink.dropped, std::set<uint64_t>{23});
  EXPECT_EQ(sink.Count(), 0u);
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 2}), B({'2'})), 12);
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].journalIds, (std::set<uint64_t>{11, 12, 13}));

  // A part that expires alone, and parts a new store takes over, keep theirs.
  store.Add(*Part("B", B({5, 0, 3, 4, 2, 1}), B({'x'}), 1, 1000), 31);
  now = 1000 + 300000;
  store.expire();
  ASSERT_EQ(sink.Count(), 2u);
  EXPECT_EQ(sink.calls[1].journalIds, std::set<uint64_t>{31});
  store.Add(*Part("C", B({5, 0, 3, 5, 2, 2}), B({'y'}), 1, 4000), 41);
  const std::vector<CLongSMSLog::Waiting> taken = store.TakeParts();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].journalId, 41u);
  EXPECT_EQ(uint32_t{taken[0].record.RecvTick}, 4000u) << "its first receive time";
  EXPECT_EQ(store.StoredParts(), 0u);
  EXPECT_EQ(sink.Count(), 2u) << "taking the parts hands nothing on";
}

TEST_F(Store, AWholeMessageInOnePartGoesOnAtOnceWithoutItsHeader) {
  store.Add(*Part("A", B({5, 0, 3, 7, 1, 1}), B({'h', 'i'})));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({'h', 'i'}));
  EXPECT_EQ(sink.calls[0].parts, 1);
  EXPECT_EQ(store.StoredParts(), 0u);
}

TEST_F(Store, AMissingPartIsAwaitedNeverSkipped) {
  // The same part twice fills the count but not part 1: no join, nothing lost.
  store.Add(*Part("A", B({5, 0, 3, 9, 2, 2}), B({'2'})));
  store.Add(*Part("A", B({5, 0, 3, 9, 2, 2}), B({'2'})));
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_EQ(store.StoredParts(), 1u) << "one copy of a part received twice";
  store.Add(*Part("A", B({5, 0, 3, 9, 2, 1}), B({'1'})));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({'1', '2'}));
  EXPECT_EQ(store.StoredParts(), 0u);  // the repeated copy went with the message

  // A missing middle part: 1, 3 and a repeated 3 wait for 2.
  store.Add(*Part("B", B({5, 0, 3, 4, 3, 1}), B({'a'})));
  store.Add(*Part("B", B({5, 0, 3, 4, 3, 3}), B({'c'})));
  store.Add(*Part("B", B({5, 0, 3, 4, 3, 3}), B({'c'})));
  EXPECT_EQ(sink.Count(), 1u);
  store.Add(*Part("B", B({5, 0, 3, 4, 3, 2}), B({'b'})));
  ASSERT_EQ(sink.Count(), 2u);
  EXPECT_EQ(sink.calls[1].content, B({'a', 'b', 'c'}));
  EXPECT_EQ(sink.calls[1].parts, 3);
  EXPECT_EQ(store.StoredParts(), 0u);
}

TEST_F(Store, APartReceivedTwiceGoesOnOnceAndNoStalePartOutlivesTheJoin) {
  // Never completed: the repeated part goes on alone once at expiry.
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 2}), B({'2'}), 1, 1000));
  store.Add(*Part("A", B({5, 0, 3, 9, 3, 2}), B({'2'}), 2, 1000));
  now = 1000 + 300000;
  store.expire();
  EXPECT_EQ(sink.Count(), 1u);
  EXPECT_EQ(store.StoredParts(), 0u);

  // Stale parts of the same reference and sender: a number the message does
  // not have, and a copy of one it has. The join takes them all away.
  sink.calls.clear();
  now = 2000;
  store.Add(*Part("B", B({5, 0, 3, 4, 2, 5}), B({'x'}), 1, 2000));  // number 5 of 2
  store.Add(*Part("B", B({5, 0, 3, 4, 2, 1}), B({'a'}), 2, 2000));
  store.Add(*Part("B", B({5, 0, 3, 4, 2, 2}), B({'b'}), 3, 2000));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({'a', 'b'}));
  EXPECT_EQ(store.StoredParts(), 0u) << "nothing of the message left to go on alone later";
  now = 2000 + 300000;
  store.expire();
  EXPECT_EQ(sink.Count(), 1u);
}

TEST_F(Store, PartsExpireAloneWithTheirHeaderAndCount) {
  store.Add(*Part("A", B({5, 0, 3, 1, 3, 2}), B({'z'}), 1, 5000));
  store.Add(*Part("A", B({5, 0, 3, 2, 2, 1}), B({'y'}), 1, 6000));
  now = 5000 + 299999;
  store.expire();
  EXPECT_EQ(sink.Count(), 0u);
  now = 5000 + 300000;
  store.expire();
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content, B({5, 0, 3, 1, 3, 2, 'z'}));
  EXPECT_EQ(sink.calls[0].udhi, 1);
  EXPECT_EQ(sink.calls[0].parts, 3);
  EXPECT_EQ(store.StoredParts(), 1u);
  // The tick wraps: the difference is unsigned.
  store.Add(*Part("W", B({5, 0, 3, 1, 2, 1}), B({'w'}), 1, 0xFFFFFF00u));
  options.on = false;  // dropped, not handed on
  now = 0xFFFFFF00u + 300000;  // wrapped past zero
  store.expire();
  EXPECT_EQ(sink.Count(), 1u);
  EXPECT_EQ(store.StoredParts(), 1u);  // only the part from tick 6000 is left
}

// Parts that never complete cannot fill the memory: a full store hands its
// oldest part on alone (as at expiry, with an error line) before it keeps a
// new one, and messages still join, whatever their place in the store.
TEST_F(Store, AFullStoreHandsItsOldestPartOnAlone) {
  struct Capture : ILogSink {
    std::vector<std::pair<int, std::string>> lines;
    bool Enabled(int) const override { return true; }
    void Write(int level, std::string_view, std::string_view text) override { lines.emplace_back(level, text); }
  } log;
  SetLogSink(&log);
  options.maxParts = 1000;
  char sender[16];
  for (int i = 0; i < 1500; ++i) {  // 1500 first parts of 1500 messages, from 500 senders
    std::snprintf(sender, sizeof sender, "1390000%04d", i % 500);
    store.Add(*Part(sender, B({6, 8, 4, i >> 8, i & 0xFF, 2, 1}), B({'a'}), static_cast<uint8_t>(i)));
  }
  SetLogSink(nullptr);
  EXPECT_EQ(store.StoredParts(), 1000u);
  ASSERT_EQ(sink.Count(), 500u);
  for (size_t i = 0; i < sink.calls.size(); ++i) {  // the oldest went, in arrival order, header and count kept
    EXPECT_EQ(sink.calls[i].msgId0, static_cast<uint8_t>(i));
    EXPECT_EQ(sink.calls[i].content, B({6, 8, 4, static_cast<int>(i >> 8), static_cast<int>(i & 0xFF), 2, 1, 'a'}));
    EXPECT_EQ(sink.calls[i].parts, 2);
  }
  ASSERT_EQ(log.lines.size(), 500u);
  EXPECT_EQ(log.lines[0].first, kLogError);
  EXPECT_EQ(log.lines[0].second.rfind("ERROR|long MO store full, oldest part handed on alone|", 0), 0u);
  // The newest message (1499) and one in the middle (1000) still join.
  for (int i : {1499, 1000}) {
    std::snprintf(sender, sizeof sender, "1390000%04d", i % 500);
    store.Add(*Part(sender, B({6, 8, 4, i >> 8, i & 0xFF, 2, 2}), B({'b'})));
    EXPECT_EQ(sink.calls.back().content, B({'a', 'b'}));
  }
  EXPECT_EQ(store.StoredParts(), 998u);
  // A part whose first half was pushed out waits alone, as a new message.
  std::snprintf(sender, sizeof sender, "1390000%04d", 0);
  store.Add(*Part(sender, B({6, 8, 4, 0, 0, 2, 2}), B({'b'})));
  EXPECT_EQ(sink.Count(), 502u);
  EXPECT_EQ(store.StoredParts(), 999u);
}

TEST_F(Store, JoinedTextStaysInsideTheRecord) {
  // 60 parts of 154 text bytes: 9240 bytes, cut to what Msg_Content holds.
  const int count = 60;
  for (int i = 1; i <= count; ++i) {
    Bytes text(154, static_cast<uint8_t>(i));
    store.Add(*Part("A", B({5, 0, 3, 3, count, i}), text));
  }
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content.size(), CLongSMSLog::kMaxJoined);
  EXPECT_EQ(sink.terminatedAt, 0);
  EXPECT_EQ(sink.calls[0].content[154], 2);  // part 2 follows part 1
}

TEST_F(Store, APartNeverReadsPastTheKeptContent) {
  // Msg_Length 200 announces more than the 160 bytes the codec kept.
  auto p1 = Part("A", B({5, 0, 3, 5, 2, 1}), Bytes(154, 'k'), 1, 1000, 200);
  LongSMSPart parsed;
  ASSERT_TRUE(ParseLongSMSPart(*p1, &parsed));
  EXPECT_EQ(parsed.textLength, 154u);
  store.Add(*p1);
  store.Add(*Part("A", B({5, 0, 3, 5, 2, 2}), B({'!'})));
  ASSERT_EQ(sink.Count(), 1u);
  EXPECT_EQ(sink.calls[0].content.size(), 155u);
}

TEST_F(Store, ContentWithoutAHeaderIsNoPart) {
  EXPECT_FALSE(store.Add(*Part("A", B({0x41, 0, 3, 5, 2, 1}), B({'x'}))));
  EXPECT_FALSE(store.Add(*Part("A", B({6, 8, 4, 0, 1, 1}), {})));  // 16-bit form needs 7 bytes
  EXPECT_EQ(store.StoredParts(), 0u);
  EXPECT_EQ(sink.Count(), 0u);
}

TEST(LongSMSMergerTest, ThreadExpiresPartsAndStopsPromptly) {
  Sink sink;
  CLongSMSLog store(&sink, nullptr);
  store.SetExpiryMs(0);
  auto merger = std::make_unique<LongSMSMerger>(&sink, &store);
  merger->SetIntervalMs(20);
  store.Add(*Part("A", B({5, 0, 3, 1, 2, 1}), B({'x'})));
  LongSMSMergerThread thread(std::move(merger));
  for (int i = 0; i < 500 && sink.Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sink.Count(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  thread.Stop();
  thread.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  thread.Stop();  // after the thread deleted the merger: harmless
}

}  // namespace
}  // namespace relay
