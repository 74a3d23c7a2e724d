// CMPPClient: pool bounds, tokens, the rotation over usable connections, the
// wait for a free one, splitting of long texts, work items and CloseAll.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "platform/tick.h"
#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CmppEncoder.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::Bytes;
using test::ScriptedGateway;
using test::WaitFor;

struct Engine : ::testing::Test {
  test::TestClient client;
  ScriptedGateway gw{[](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i, true); }};
  void SetUp() override { client.StartThreadPool(1); }
  CMPPConnection* Open(uint32_t kind, uint8_t version = 0x30) {
    return client.CreateConnection("127.0.0.1", gw.Port(), version, "901234", "pw", "ICP", kind, 0, 10, 1800);
  }
};

SubmitRecord Text(uint8_t fmt, uint32_t length, uint32_t id = 1) {
  SubmitRecord r{};
  r.Pk_total = r.Pk_number = 1;
  r.Msg_Fmt = fmt;
  r.DestUsr_tl = 1;
  std::strcpy(r.Dest_terminal_Id, "13800138000");
  r.Msg_Length = length;
  for (uint32_t i = 0; i < length; ++i) r.Msg_Content[i] = static_cast<uint8_t>(i);
  r.SubmitID = id;
  return r;
}

TEST(CMPPClientPool, BoundsFollowProcessorsAndWorkThreads) {
  const unsigned n = platform::NumberOfProcessors();
  test::TestClient client;
  client.StartThreadPool(1);
  EXPECT_TRUE(client.IsStarted());
  EXPECT_EQ(client.PoolMinimum(), std::min(2 * n + 2, 800u));
  EXPECT_EQ(client.PoolMaximum(), std::min(std::max(2 * n + 6, 101u), 1024u));
  EXPECT_EQ(client.Pool().ThreadCount(), client.PoolMinimum());
  client.StartThreadPool(50);  // once only
  EXPECT_EQ(client.PoolMinimum(), std::min(2 * n + 2, 800u));
  client.Release();
  EXPECT_FALSE(client.IsStarted());
}

TEST_F(Engine, TokensAreDistinctSeventeenDigitNames) {
  ScriptedGateway gw20([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); }, false);
  CMPPConnection* a = Open(1);
  CMPPConnection* b = client.CreateConnection("127.0.0.1", gw20.Port(), 0x20, "sp", "pw", "", 1, 0, 10, 1800);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(std::regex_match(a->Token(), std::regex("CMPP3TOKEN:[0-9]{17}")));
  EXPECT_TRUE(std::regex_match(b->Token(), std::regex("CMPP2TOKEN:[0-9]{17}")));
  EXPECT_NE(a->Token().substr(11), b->Token().substr(11));
  EXPECT_EQ(client.ConnectionCount(), 2u);
  // A connection that cannot log in is not kept.
  EXPECT_EQ(client.CreateConnection("127.0.0.1", 1, 0x30, "sp", "pw", "", 1, 0, 10, 1800), nullptr);
  EXPECT_EQ(client.ConnectionCount(), 2u);
  client.Release();  // before the 2.0 gateway goes
}

TEST_F(Engine, RotationSkipsMoOnlyBusyAndOverfullConnections) {
  CMPPConnection* mo = Open(0);
  CMPPConnection* a = Open(1);
  CMPPConnection* b = Open(2);
  ASSERT_TRUE(mo && a && b);
  std::vector<CMPPConnection*> got;
  for (int i = 0; i < 4; ++i) got.push_back(client.FindConnection());
  EXPECT_EQ(got, (std::vector<CMPPConnection*>{a, b, a, b}));
  EXPECT_EQ(a->Selected(), 1);

  // b busy: a worker is inside its send.
  std::atomic<bool> release{false}, inside{false};
  client.onSubmit = [&](CMPPConnection* c, const SubmitRecord&) {
    if (c != b) return;
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  SubmitRecord r = Text(0, 4);
  std::thread worker([&] { b->Submit(r); });
  EXPECT_TRUE(WaitFor([&] { return inside.load(); }));  // not ASSERT: the worker is released and joined below
  EXPECT_TRUE(b->IsBusy());
  EXPECT_EQ(client.FindConnection(), a);
  EXPECT_EQ(client.FindConnection(), a);
  release = true;
  worker.join();
  client.onSubmit = nullptr;
  EXPECT_FALSE(b->IsBusy());
}

// For records handed to workers; a link that queues takes a window more
// (queued_submit_test.cpp).
TEST(CMPPClientWindow, SixteenUnansweredStillUsableSeventeenNot) {
  test::TestClient client;
  client.StartThreadPool(1);
  client.SetSubmitHere(false);
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i, false); });
  CMPPConnection* a = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "sp", "pw", "", 1, 0, 60, 1800);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 16; ++i) {
    SubmitRecord r = Text(0, 4);
    ASSERT_EQ(a->Submit(r), 0);
  }
  EXPECT_EQ(client.FindConnection(), a);
  a->ReleaseSlot();  // as the worker does once its Submit has returned
  SubmitRecord r = Text(0, 4);
  ASSERT_EQ(a->Submit(r), 0);
  EXPECT_EQ(a->Unanswered(), 17);
  EXPECT_EQ(a->Reserved(), 0);
  EXPECT_EQ(client.FindConnection(), nullptr);
  EXPECT_EQ(a->Selected(), 0);
}

// A gateway that answers every submit again and again: only the first
// answer counts, so the window stays at 16 + 1 in flight and the repeats are
// logged once a run.
TEST(CMPPClientWindow, RepeatedAnswersDoNotWidenTheWindow) {
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int) {
    int submits = 0;
    for (;;) {
      test::PeerPdu p = g.Next(s);
      if (p.result != 0) return;
      g.Record(p, 0);
      if (p.command == CMPP_CONNECT) g.AnswerConnect(s, p.seq, 0);
      if (p.command == CMPP_TERMINATE) return;
      if (p.command != CMPP_SUBMIT || ++submits > 1) continue;  // only the first is answered, 21 times
      for (int i = 0; i < 21; ++i) test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, p.seq, test::SubmitRespBody(true, Bytes(8, 1), 0)));
    }
  });
  test::TestClient client;
  client.StartThreadPool(1);
  client.SetSubmitHere(false);  // the search then counts the window alone, with nothing queued behind it
  CMPPConnection* a = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "sp", "pw", "", 1, 0, 60, 1800);
  ASSERT_NE(a, nullptr);
  SubmitRecord first = Text(0, 4);
  ASSERT_EQ(a->Submit(first), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() == 21;
  }));
  EXPECT_EQ(a->Unanswered(), 0);
  EXPECT_EQ(client.LinesContaining("CMPP_SUBMIT_RESP matches no submit of the login"), 1u);
  for (int i = 0; i < 17; ++i) {
    SubmitRecord r = Text(0, 4);
    ASSERT_EQ(a->Submit(r), 0);
  }
  EXPECT_EQ(a->Unanswered(), 17);
  EXPECT_EQ(client.FindConnection(), nullptr) << "20 repeats must not leave room for 20 more";
}

// A gateway that answers each submit a while after it came: the client must
// never have more than the window's 16 + 1 submits in flight on one link,
// however fast records are handed to it and however many workers it has.
TEST(CMPPClientWindow, SlowAnswersNeverLetMoreThanSeventeenFly) {
  std::atomic<int> inFlight{0}, maxInFlight{0}, answered{0};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint32_t>> due;
    uint8_t n = 0;
    while (!g.Stopping()) {
      pollfd p{static_cast<int>(static_cast<unsigned int>(s)), POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        test::PeerPdu pdu = test::ReadPdu(s);
        if (pdu.result != 0) return;
        if (pdu.command == CMPP_CONNECT) g.AnswerConnect(s, pdu.seq, 0);
        if (pdu.command == CMPP_TERMINATE) return;
        if (pdu.command == CMPP_SUBMIT) {
          const int now = ++inFlight;
          int seen = maxInFlight.load();
          while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
          }
          due.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(150), pdu.seq);
        }
      }
      while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
        Bytes id(8, 0);
        id[7] = ++n;
        --inFlight;  // before the answer can reach the client
        test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, due.front().second, test::SubmitRespBody(true, id, 0)));
        ++answered;
        due.erase(due.begin());
      }
    }
  });
  test::TestClient client;
  client.StartThreadPool(1);
  client.SetSubmitWait(3000, 2);
  ASSERT_NE(client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "sp", "pw", "", 1, 0, 60, 1800), nullptr);
  constexpr int kRecords = 80;
  for (uint32_t i = 0; i < kRecords; ++i) {
    SubmitRecord r = Text(0, 4, i);
    ASSERT_EQ(client.Submit(r), 0) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return answered.load() == kRecords; }));
  EXPECT_LE(maxInFlight.load(), 17);
  EXPECT_GE(maxInFlight.load(), 2);  // the test did load the link
  EXPECT_EQ(client.submitOk.load(), kRecords);
}

TEST_F(Engine, NoUsableConnectionGives16005AndOneLine) {
  ASSERT_NE(Open(0), nullptr);  // MO only
  client.SetSubmitWait(5, 10);
  SubmitRecord r = Text(0, 10, 77);
  EXPECT_EQ(client.Submit(r), CMPPClient::kErrNoConnection);
  EXPECT_EQ(client.LinesContaining("The record whose id is equal to 77 failed to be sent!"), 1u);
}

// A record the encoder refuses (101 destinations) on a logged-in link, sent
// by the submitting thread and by a worker: its failure reaches the owner
// with the encoder's code, nothing goes out, and the link's window is whole.
TEST_F(Engine, RecordTheEncoderRefusesIsReportedAndLeavesTheWindowWhole) {
  CMPPConnection* a = Open(CMPPConnection::kMtOnly);
  ASSERT_NE(a, nullptr);
  int fails = 0;
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "sent here" : "sent by a worker");
    client.SetSubmitHere(here);
    SubmitRecord r = Text(0, 10, 31);
    r.DestUsr_tl = 101;
    EXPECT_EQ(client.Submit(r), 0);  // handed over: the outcome goes to the hooks
    ++fails;
    ASSERT_TRUE(WaitFor([&] { return client.submitFail.load() == fails && a->Reserved() == 0; }));
    EXPECT_EQ(client.lastSubmitError.load(), kErrPduTooLarge);
    EXPECT_EQ(a->Unanswered(), 0);
    EXPECT_EQ(a->IsBusy(), false);
  }
  EXPECT_EQ(client.submitOk.load(), 0);
  EXPECT_EQ(gw.CountOf(CMPP_SUBMIT), 0u);
  SubmitRecord good = Text(0, 4, 32);
  EXPECT_EQ(client.Submit(good), 0);
  EXPECT_TRUE(WaitFor([&] { return client.submitOk.load() == 1 && gw.CountOf(CMPP_SUBMIT) == 1u; }));
}

// The wait for a free connection ends when the connection's send ends, not
// when the retry has run out: with a retry of a minute the submit still goes
// at once. Wake-ups cut no wait short of its total, though: woken again and
// again with nothing usable, the submit still waits all its tries' time.
TEST_F(Engine, WaitForAFreeConnectionEndsWhenOneIsFreeAndKeepsItsBound) {
  CMPPConnection* a = Open(1);
  ASSERT_NE(a, nullptr);
  std::atomic<bool> release{false}, inside{false};
  client.onSubmit = [&](CMPPConnection*, const SubmitRecord&) {
    if (inside.exchange(true)) return;  // only the first send is held
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  SubmitRecord held = Text(0, 4, 1);
  std::thread worker([&] { a->Submit(held); });
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  ASSERT_TRUE(a->IsBusy());
  client.SetSubmitWait(2, 60000);
  std::atomic<int> result{-1};
  std::thread mt([&] {
    SubmitRecord r = Text(0, 4, 2);
    result = client.Submit(r);
  });
  release = true;
  const bool done = WaitFor([&] { return result.load() != -1; });
  worker.join();
  if (!done) client.Release();  // ends the wait, so the thread can be joined
  mt.join();
  ASSERT_TRUE(done) << "the submit slept out its retry";
  EXPECT_EQ(result.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) == 2; }));
  client.onSubmit = nullptr;

  // Nothing usable (MO only), wake-ups all the time: 16005 after the whole bound.
  client.Release();
  client.StartThreadPool(1);
  ASSERT_NE(Open(0), nullptr);
  client.SetSubmitWait(301, 1);
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) {
      client.NotifyUsable();
      std::this_thread::yield();
    }
  });
  SubmitRecord r = Text(0, 4, 3);
  const auto begin = std::chrono::steady_clock::now();
  const int late = client.Submit(r);
  const auto waited = std::chrono::steady_clock::now() - begin;
  stop = true;
  notifier.join();
  EXPECT_EQ(late, CMPPClient::kErrNoConnection);
  EXPECT_GE(waited, std::chrono::milliseconds(301));
  EXPECT_EQ(client.LinesContaining("The record whose id is equal to 3 failed to be sent!"), 1u);
}

TEST_F(Engine, SubmitsGoThroughThePoolInRotation) {
  CMPPConnection* a = Open(1);
  CMPPConnection* b = Open(1);
  ASSERT_TRUE(a && b);
  for (uint32_t i = 0; i < 4; ++i) {
    SubmitRecord r = Text(0, 10, i);
    ASSERT_EQ(client.Submit(r), 0);
    ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) == i + 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return client.submitOk.load() == 4; }));
  auto subs = gw.ReceivedOf(CMPP_SUBMIT);
  std::vector<int> links;
  for (auto& s : subs) links.push_back(s.index);
  EXPECT_EQ(links, (std::vector<int>{0, 1, 0, 1}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() == 4;
  }));
}

struct SplitCase {
  const char* name;
  uint8_t fmt;
  uint32_t length;
  std::vector<uint32_t> segmentLengths;  // Msg_Length of each PDU sent
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class CMPPClientSplit : public Engine, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(CMPPClientSplit, SegmentsAndHeaders) {
  const SplitCase& c = GetParam();
  ASSERT_NE(Open(1), nullptr);
  SubmitRecord r = Text(c.fmt, c.length, 5);
  ASSERT_EQ(client.Submit(r), 0);
  const size_t n = c.segmentLengths.size();
  ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) == n; }));
  EXPECT_EQ(size_t{r.Pk_total}, n);
  auto subs = gw.ReceivedOf(CMPP_SUBMIT);
  // Segments go out on several workers: put them in segment order.
  std::sort(subs.begin(), subs.end(), [](const auto& x, const auto& y) { return x.pdu.bytes[21] < y.pdu.bytes[21]; });
  std::set<uint8_t> refs;
  uint32_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const Bytes& p = subs[i].pdu.bytes;
    const uint32_t len = p[174];  // Msg_Length of a 3.0 submit with one destination
    EXPECT_EQ(len, c.segmentLengths[i]);
    EXPECT_EQ(p[20], n);      // Pk_total
    EXPECT_EQ(p[21], i + 1);  // Pk_number
    const uint8_t* content = &p[175];
    if (n == 1) {
      EXPECT_EQ(p[69], 0);  // TP_udhi
      EXPECT_EQ(content[0], 0);
      continue;
    }
    EXPECT_EQ(p[69], 1);
    EXPECT_EQ(content[0], 0x05);
    EXPECT_EQ(content[1], 0x00);
    EXPECT_EQ(content[2], 0x03);
    refs.insert(content[3]);
    EXPECT_EQ(content[4], n);
    EXPECT_EQ(content[5], i + 1);
    for (uint32_t k = 6; k < len; ++k) ASSERT_EQ(content[k], static_cast<uint8_t>(offset + k - 6));
    offset += len - 6;
  }
  if (n > 1) {
    EXPECT_EQ(refs.size(), 1u);
    EXPECT_EQ(offset, c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CMPPClientSplit,
                         ::testing::Values(SplitCase{"Ascii159Whole", 0, 159, {159}},
                                           SplitCase{"Ascii160InTwo", 0, 160, {156, 16}},
                                           SplitCase{"Ucs2_140Whole", 8, 140, {140}},
                                           SplitCase{"Ucs2_141InTwo", 8, 141, {140, 13}},
                                           SplitCase{"Ucs2_300InThree", 8, 300, {140, 140, 38}},
                                           SplitCase{"Binary200InTwo", 4, 200, {140, 72}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CMPPClientReference, WrapsModulo255) {
  const uint8_t first = CMPPClient::NextReference();
  uint8_t next = first;
  for (int i = 0; i < 254; ++i) {
    const uint8_t r = CMPPClient::NextReference();
    EXPECT_EQ(r, (next + 1) % 255);
    EXPECT_LT(r, 255);
    next = r;
  }
  EXPECT_EQ(CMPPClient::NextReference(), first);  // 255 steps later
}

TEST_F(Engine, WorkItemOfAnUnknownTypeDoesNothing) {
  CWorkerCmpp worker;
  CMPPWorkItem item;
  item.type = 5;
  item.client = &client;
  worker.Execute(&item);
  EXPECT_TRUE(client.mos.empty());
  EXPECT_TRUE(client.reports.empty());
  EXPECT_TRUE(client.answers.empty());
}

TEST_F(Engine, ReleaseStopsEveryConnection) {
  ASSERT_NE(Open(1), nullptr);
  ASSERT_NE(Open(0), nullptr);
  client.Release();
  EXPECT_EQ(client.ConnectionCount(), 0u);
  EXPECT_EQ(client.closed.load(), 2);
  EXPECT_EQ(client.LinesContaining("STATICS|"), 2u);
  EXPECT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_TERMINATE) == 2; }));
  EXPECT_EQ(client.FindConnection(), nullptr);
}

}  // namespace
}  // namespace relay
