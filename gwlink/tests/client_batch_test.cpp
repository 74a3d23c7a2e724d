// The client's hand-off of what one read brought: the answers a gateway
// writes at once reach the callback once each, a batch in arrival order on
// one pool thread; a Release with batches still queued runs every one of
// them exactly once; a reader whose tasks are all held stops reading.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

// What the callback saw, and a gate that holds it.
struct Record {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::thread::id, uint32_t>> seen;  // in call order
  bool holdAll = false;    // every call waits for the gate
  bool holdFirst = false;  // only the call for Sequence_Id 0 waits
  bool open = false;

  void Reset(bool all, bool first) {
    std::lock_guard<std::mutex> g(m);
    seen.clear();
    holdAll = all;
    holdFirst = first;
    open = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
  std::vector<std::pair<std::thread::id, uint32_t>> Seen() {
    std::lock_guard<std::mutex> g(m);
    return seen;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kWait, [&] { return seen.size() >= n; });
  }
};
Record g_record;

void OnRecorded(cmpp_smgtosp msg) {
  std::unique_lock<std::mutex> g(g_record.m);
  if (g_record.holdAll || (g_record.holdFirst && msg.Sequence_Id == 0))
    g_record.cv.wait_for(g, 2 * kWait, [] { return g_record.open; });
  g_record.seen.emplace_back(std::this_thread::get_id(), msg.Sequence_Id);
  g.unlock();
  g_record.cv.notify_all();
}

std::vector<unsigned char> Answers(uint32_t n) {
  std::vector<unsigned char> stream;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<unsigned char> body(12, 0);
    PutU32(body, 0, i);
    auto p = MakePdu(CMPP_SUBMIT_RESP, i, body);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  return stream;
}

// A client logged in to a raw gateway on 127.0.0.1.
struct BatchGateway : ::testing::Test {
  RawListener gw;
  TestCodec codec{3};
  CCmppClient client;
  TCPSocket conn;
  void SetUp() override {
    auto started = std::async(std::launch::async, [&] {
      return client.Start("127.0.0.1", gw.port, "SP0001", "pw1", 0x30, 5, OnRecorded, 0, nullptr);
    });
    ASSERT_TRUE(gw.Accept(conn));
    auto rec = std::make_unique<cmpp_sptosmg>();
    unsigned decode = 0;
    ASSERT_EQ(codec.RecvSpMsg(conn, rec.get(), decode), 0);
    ASSERT_EQ(Val(rec->Command_Id), CMPP_CONNECT);
    const unsigned char digest[16] = {0};
    codec.SendConnectResp(conn, rec->Sequence_Id, 0, digest, 0x30);
    ASSERT_EQ(started.get(), 0);
  }
  void TearDown() override {
    g_record.Open();
    client.Release();
    conn.Close();
  }
};

// Every Sequence_Id of 0..n-1 exactly once, and on each pool thread in
// increasing order (a worker runs a batch in order, and takes batches in
// the order they were posted).
void ExpectOnceEachInOrderPerThread(const std::vector<std::pair<std::thread::id, uint32_t>>& seen, uint32_t n) {
  std::vector<int> times(n, 0);
  std::map<std::thread::id, uint32_t> last;
  for (const auto& [thread, seq] : seen) {
    ASSERT_LT(seq, n);
    ++times[seq];
    auto it = last.find(thread);
    if (it != last.end()) {
      EXPECT_LT(it->second, seq) << "out of order on one thread";
    }
    last[thread] = seq;
  }
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(times[i], 1) << "Sequence_Id " << i;
}

}  // namespace

// 2000 answers in one send: while the call for the first is held, the rest of
// its batch waits behind it on the same thread and the later batches go on
// elsewhere; then every answer has come once, in order on each thread.
TEST_F(BatchGateway, AnswersOfOneSendArriveOnceInOrderABatchOnOneThread) {
  constexpr uint32_t kN = 2000;
  g_record.Reset(false, true);
  ASSERT_TRUE(SendBytes(conn, Answers(kN)));
  ASSERT_TRUE(g_record.WaitCount(kN / 2));  // later batches went past the held one
  g_record.Open();
  ASSERT_TRUE(g_record.WaitCount(kN));
  const auto seen = g_record.Seen();
  EXPECT_EQ(seen.size(), kN);
  ExpectOnceEachInOrderPerThread(seen, kN);
  // The answer after the held one came with it in one task: it waited on
  // the held thread instead of going to a free worker.
  std::map<uint32_t, std::thread::id> by;
  for (const auto& [thread, seq] : seen) by[seq] = thread;
  EXPECT_EQ(by[1], by[0]);
}

// Every call held, answers in flight, then Release: the pool's stop begins
// with batches still queued behind the held workers; once the calls are let
// go, each queued answer is delivered exactly once and nothing twice.
TEST_F(BatchGateway, ReleaseWithBatchesQueuedDeliversEachOnce) {
  constexpr uint32_t kN = 1500;  // fewer than the link's tasks can hold: the reader reads it all
  g_record.Reset(true, false);
  auto stream = Answers(kN);
  auto test = MakePdu(CMPP_ACTIVE_TEST, kN, {});
  stream.insert(stream.end(), test.begin(), test.end());
  ASSERT_TRUE(SendBytes(conn, stream));
  // The reader answers the link test as it reads it: everything before it is read.
  auto resp = ReadPdu(conn, 10);
  ASSERT_EQ(resp.size(), 13u);
  ASSERT_EQ(U32At(resp, 4), CMPP_ACTIVE_TEST_RESP);
  EXPECT_EQ(g_record.Count(), 0u);

  const int before = ThreadCount();
  auto released = std::async(std::launch::async, [&] { return client.Release(); });
  // The receive thread ends, and the pool's stop ends its manager thread
  // first: with both gone the stop has begun while the calls are still held.
  EXPECT_TRUE(WaitThreadsAtMost(before - 1));  // the Release's own thread came, two went
  g_record.Open();
  EXPECT_EQ(released.get(), 0);
  const auto seen = g_record.Seen();
  EXPECT_EQ(seen.size(), kN + 1);  // the link test too reaches the callback
  ExpectOnceEachInOrderPerThread(seen, kN + 1);
}

// With every call held the reader fills the link's tasks and then reads no
// further (a link test behind the flood stays unanswered: its memory stays
// bounded, TCP holds the gateway); let go, it reads on and every answer comes
// once.
TEST_F(BatchGateway, AReaderWhoseTasksAreAllHeldReadsNoFurtherAndLosesNothing) {
  constexpr uint32_t kN = 10000;
  g_record.Reset(true, false);
  auto stream = Answers(kN);
  auto test = MakePdu(CMPP_ACTIVE_TEST, kN, {});
  stream.insert(stream.end(), test.begin(), test.end());
  ASSERT_TRUE(SendBytes(conn, stream));
  EXPECT_TRUE(Silent(conn, 1));  // not read: the link test behind the flood is not answered
  g_record.Open();
  auto resp = ReadPdu(conn, 10);
  ASSERT_EQ(resp.size(), 13u);
  EXPECT_EQ(U32At(resp, 4), CMPP_ACTIVE_TEST_RESP);
  ASSERT_TRUE(g_record.WaitCount(kN + 1));
  const auto seen = g_record.Seen();
  EXPECT_EQ(seen.size(), kN + 1);
  ExpectOnceEachInOrderPerThread(seen, kN + 1);
}
