// CMPPConnection against a scripted gateway: login results, the version
// byte rule, time-out bounds, start/stop, the window at a heartbeat, the
// idle limit, dispatch of answers, MOs and reports (and how long an answer
// may wait for the next), and a submit that meets a relogin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "relay/cmpp/CMPPConnection.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::Bytes;
using test::ScriptedGateway;
using test::WaitFor;

// A connection to the gateway, not started yet, with a short socket time-out.
std::unique_ptr<CMPPConnection> Make(test::TestClient& client, ScriptedGateway& gw, uint32_t kind = 2,
                                     uint8_t version = 0x30, int asiaInfo = 0, int socketTimeout = 2) {
  auto c = std::make_unique<CMPPConnection>(&client, "CMPP3TOKEN:20250101000000000", "127.0.0.1", gw.Port(), version,
                                            "901234", "secret", "ICP01", kind, asiaInfo, 25, 1800, false);
  c->SetSocketTimeout(socketTimeout);
  return c;
}

SubmitRecord Record(uint32_t id) { return test::OneSubmit(id); }

TEST(CMPPConnectionLogin, ResultsByGatewayBehaviour) {
  struct Case {
    const char* name;
    int expected;
    const char* line;  // the failure line, after the token and a TAB
    std::function<void(ScriptedGateway&, TCPSocket&)> answer;
  };
  const Case cases[] = {
      {"accepted", 0, "", [](ScriptedGateway& gw, TCPSocket& s) { gw.Serve(s, 0); }},
      {"status 3", 13, "ERROR|Login failed,connect_resp cmdid = 0x80000001, result = 3;",
       [](ScriptedGateway& gw, TCPSocket& s) {
         auto p = gw.Next(s);
         gw.AnswerConnect(s, p.seq, 3);
         gw.Next(s);
       }},
      {"active test instead", 4, "ERROR|Login failed,connect_resp cmdid = 0x00000008, result = 0;",
       [](ScriptedGateway& gw, TCPSocket& s) {
         gw.Next(s);
         test::SendBytes(s, test::Pdu(CMPP_ACTIVE_TEST, 5, {}));
         gw.Next(s);  // the automatic answer
         gw.Next(s);
       }},
      {"silence", 5, "ERROR|RecvSmgMsg failed,error_code:5,result:0;",
       [](ScriptedGateway& gw, TCPSocket& s) {
         gw.Next(s);
         gw.Next(s);
       }},
      {"close after connect", -1, "ERROR|RecvSmgMsg failed,error_code:-1,result:0;", [](ScriptedGateway& gw, TCPSocket& s) { gw.Next(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestClient client;
    ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int) { c.answer(g, s); });
    auto conn = Make(client, gw, 2, 0x30, 0, 1);
    EXPECT_EQ(conn->Start(), c.expected);
    EXPECT_EQ(conn->IsRunning(), c.expected == 0);
    EXPECT_EQ(conn->IsLoggedIn(), c.expected == 0);
    if (c.expected != 0) {
      EXPECT_EQ(conn->SocketHandle(), 0u);  // no socket left open
      EXPECT_EQ(client.lastLoginFailure.load(), c.expected);
      EXPECT_EQ(client.LinesContaining(std::string("CMPP3TOKEN:20250101000000000\t") + c.line), 1u);
    } else {
      EXPECT_EQ(client.connected.load(), 1);
    }
    conn->Stop();
  }
}

TEST(CMPPConnectionLogin, VersionByteByKindUnderAsiaInfo) {
  struct Case {
    uint32_t kind;
    int asiaInfo;
    uint8_t expected;
  } cases[] = {{1, 1, 0}, {0, 1, 1}, {2, 1, 48}, {1, 0, 48}, {0, 0, 48}};
  for (const Case& c : cases) {
    test::TestClient client;
    ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); });
    auto conn = Make(client, gw, c.kind, 48, c.asiaInfo);
    ASSERT_EQ(conn->Start(), 0);
    auto connects = gw.ReceivedOf(CMPP_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].pdu.bytes[34], c.expected) << c.kind << "/" << c.asiaInfo;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&connects[0].pdu.bytes[12]), 6), "901234");
    conn->Stop();
  }
}

TEST(CMPPConnectionLogin, TwoZeroLinkLogsIn) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); }, false);
  auto conn = Make(client, gw, 2, 0x20);
  EXPECT_EQ(conn->Start(), 0);
  conn->Stop();
}

TEST(CMPPConnectionSetup, SocketTimeoutIsHeldToTenToSixty) {
  test::TestClient client;
  for (auto [given, held] : {std::pair{5, 10}, {100, 60}, {25, 25}, {10, 10}, {60, 60}, {-3, 10}}) {
    CMPPConnection c(&client, "T", "127.0.0.1", 1, 0x30, "sp", "pw", "", 2, 0, given, 1800, false);
    EXPECT_EQ(c.SocketTimeout(), held) << given;
    EXPECT_TRUE(c.IsStopped());
  }
}

TEST(CMPPConnectionLifecycle, SecondStartStopStatisticsAndClose) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); });
  auto conn = Make(client, gw);
  ASSERT_EQ(conn->Start(), 0);
  EXPECT_EQ(conn->Start(), CMPPConnection::kErrAlreadyStarted);
  EXPECT_TRUE(conn->IsRunning());
  EXPECT_EQ(gw.Accepted(), 1);

  SubmitRecord r = Record(7);
  EXPECT_EQ(conn->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] { return conn->GetStatistics().RESP_OK == 1; }));

  conn->Stop();
  EXPECT_FALSE(conn->IsRunning());
  EXPECT_FALSE(conn->IsLoggedIn());
  EXPECT_EQ(conn->SocketHandle(), 0u);
  ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_TERMINATE) == 1; }));
  conn->Stop();  // a stopped connection stays quiet
  const auto lines = client.Lines();
  ASSERT_EQ(client.LinesContaining("STATICS|"), 1u);
  for (const auto& l : lines) {
    if (l.find("STATICS|") == std::string::npos) continue;
    EXPECT_EQ(l,
                "CMPP3TOKEN:20250101000000000\tSTATICS|ICPID=ICP01|CONNTYPE=2|TOKEN=CMPP3TOKEN:20250101000000000|"
                "MT_OK=1|MT_FAIL=0|RESP_OK=1|RESP_FAIL=0|MO=0|SR=0;");
  }
  EXPECT_EQ(client.closed.load(), 1);
  EXPECT_EQ(client.LinesContaining("RecvSmgMsg"), 0u);  // no read errors while stopping
}

TEST(CMPPConnectionHeartbeat, FullWindowRelogsInsteadOfTesting) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i, /*answerSubmits=*/false); });
  auto conn = Make(client, gw, 1, 0x30, 0, 1);
  ASSERT_EQ(conn->Start(), 0);
  for (uint32_t i = 0; i < 16; ++i) {
    SubmitRecord r = Record(i);
    ASSERT_EQ(conn->Submit(r), 0);
  }
  EXPECT_EQ(conn->Unanswered(), 16);
  // At the next receive time-out the full window makes a new login.
  ASSERT_TRUE(WaitFor([&] { return client.connected.load() == 2; }));
  EXPECT_EQ(gw.Accepted(), 2);
  EXPECT_EQ(conn->Unanswered(), 0);
  EXPECT_EQ(client.LinesContaining("ERROR|16 submits unanswered: the link is dropped and logged in again;"), 1u);
  for (const auto& t : gw.ReceivedOf(CMPP_ACTIVE_TEST)) EXPECT_EQ(t.index, 1);  // none on the first link
  // With the window empty again, the heartbeat is a CMPP_ACTIVE_TEST.
  ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_ACTIVE_TEST) >= 1; }));
  EXPECT_EQ(gw.Accepted(), 2);
  conn->Stop();
}

TEST(CMPPConnectionHeartbeat, IdleLimitRelogsALinkWithOnlyHeartbeats) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); });
  auto conn = Make(client, gw, 2, 0x30, 0, 1);
  conn->SetIdleLimitMs(2500);
  ASSERT_EQ(conn->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return client.connected.load() == 2; }));
  EXPECT_GE(gw.CountOf(CMPP_ACTIVE_TEST), 1u);
  conn->Stop();
}

TEST(CMPPConnectionHeartbeat, ADeliverKeepsTheLink) {
  test::TestClient client;
  client.StartThreadPool(1);
  std::atomic<int> delivered{0};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    // An MO every 500 ms for 4 s, heartbeats answered meanwhile.
    const Bytes id(8, 1);
    for (int n = 0; n < 8 && !g.Stopping(); ++n) {
      test::SendBytes(s, test::Pdu(CMPP_DELIVER, 100 + n, test::DeliverBody(true, id, 0, {'m', 'o'})));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (std::chrono::steady_clock::now() < until) {
        pollfd pf{static_cast<int>(static_cast<unsigned int>(s)), POLLIN, 0};
        if (::poll(&pf, 1, 50) <= 0) continue;
        auto q = test::ReadPdu(s);
        if (q.result != 0) return;
        if (q.command == CMPP_ACTIVE_TEST) test::SendBytes(s, test::Pdu(CMPP_ACTIVE_TEST_RESP, q.seq, {0}));
        if (q.command == CMPP_DELIVER_RESP) ++delivered;
      }
    }
    g.Serve(s, i);
  });
  auto conn = Make(client, gw, 0, 0x30, 0, 1);
  conn->SetIdleLimitMs(2000);
  ASSERT_EQ(conn->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return delivered.load() == 8; }));
  EXPECT_EQ(gw.Accepted(), 1);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.mos.size() == 8;
  }));
  EXPECT_EQ(conn->GetStatistics().MO, 8u);
  conn->Stop();
}

TEST(CMPPConnectionDispatch, AnswersMosAndReportsReachTheOwner) {
  test::TestClient client;
  client.StartThreadPool(1);
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    auto sub = g.Next(s);  // the submit
    Bytes id(8, 0);
    id[7] = 0x2A;
    test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, sub.seq, test::SubmitRespBody(true, id, 9)));
    test::SendBytes(s, test::Pdu(CMPP_DELIVER, 1, test::DeliverBody(true, id, 0, {'h', 'i'})));
    test::SendBytes(s, test::Pdu(CMPP_DELIVER, 2,
                                 test::DeliverBody(true, id, 1, test::ReportContent(true, id, "DELIVRD", "1", 3))));
    g.Serve(s, i);
  });
  auto conn = Make(client, gw);
  ASSERT_EQ(conn->Start(), 0);
  SubmitRecord r = Record(3);
  ASSERT_EQ(conn->Submit(r), 0);
  EXPECT_EQ(uint32_t{r.SendCount}, 1u);
  EXPECT_NE(uint32_t{r.Sequence_Id}, 0u);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() == 1 && client.mos.size() == 1 && client.reports.size() == 1;
  }));
  EXPECT_EQ(client.answers[0].msgIdLow, 0x2A);
  EXPECT_EQ(client.answers[0].result, 9u);
  EXPECT_EQ(client.answers[0].seq, uint32_t{r.Sequence_Id});
  EXPECT_EQ(client.mos[0], "hi");
  EXPECT_EQ(client.reports[0], "DELIVRD");
  const auto st = conn->GetStatistics();
  EXPECT_EQ(st.MT_OK, 1u);
  EXPECT_EQ(st.RESP_FAIL, 1u);
  EXPECT_EQ(st.MO, 1u);
  EXPECT_EQ(st.SR, 1u);
  EXPECT_EQ(conn->Unanswered(), 0);
  conn->Stop();
}

// Read answers wait briefly for more before they go to the pool in one item,
// but only that long from the first of them: a gateway that keeps sending
// other PDUs (here heartbeat answers, back to back) does not hold an answer
// back until it falls silent.
TEST(CMPPConnectionDispatch, AnAnswerIsHandedOnWhileOtherPdusKeepComing) {
  test::TestClient client;
  client.StartThreadPool(1);
  std::atomic<bool> answerSeen{false}, seenDuringFlood{false}, floodEnded{false};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    auto sub = g.Next(s);
    Bytes id(8, 0);
    id[7] = 0x2B;
    Bytes burst = test::Pdu(CMPP_SUBMIT_RESP, sub.seq, test::SubmitRespBody(true, id, 0));
    const Bytes beat = test::Pdu(CMPP_ACTIVE_TEST_RESP, 7, {0});
    for (int n = 0; n < 100; ++n) burst.insert(burst.end(), beat.begin(), beat.end());
    test::SendBytes(s, burst);
    Bytes beats;
    for (int n = 0; n < 100; ++n) beats.insert(beats.end(), beat.begin(), beat.end());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answerSeen && !g.Stopping() && std::chrono::steady_clock::now() < end) test::SendBytes(s, beats);
    seenDuringFlood = answerSeen.load();
    floodEnded = true;
    g.Serve(s, i);
  });
  auto conn = Make(client, gw, CMPPConnection::kMtOnly);
  ASSERT_EQ(conn->Start(), 0);
  SubmitRecord r = Record(4);
  ASSERT_EQ(conn->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return !client.answers.empty();
  }));
  answerSeen = true;
  ASSERT_TRUE(WaitFor([&] { return floodEnded.load(); }));
  conn->Stop();
  EXPECT_TRUE(seenDuringFlood) << "the answer waited for the gateway to fall silent";
  std::lock_guard<std::mutex> g(client.mutex);
  ASSERT_EQ(client.answers.size(), 1u);
  EXPECT_EQ(client.answers[0].msgIdLow, 0x2B);
  EXPECT_EQ(client.answers[0].seq, uint32_t{r.Sequence_Id});
}

// A gateway that drips a PDU does not hold back the answer read before it:
// the answer goes on before the read waits for the rest, which here comes
// only once the owner has the answer (or after 8 s, within the 10 s a PDU
// may take here).
TEST(CMPPConnectionDispatch, AnAnswerIsHandedOnBeforeTheRestOfADrippingPdu) {
  test::TestClient client;
  client.StartThreadPool(1);
  std::atomic<bool> answerSeen{false}, seenBeforeRest{false};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    auto sub = g.Next(s);
    Bytes id(8, 0);
    id[7] = 0x2C;
    test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, sub.seq, test::SubmitRespBody(true, id, 0)));
    // Byte by byte from within the answer's hold, so the read of the PDU
    // begins while the answer is still held.
    const Bytes mo = test::Pdu(CMPP_DELIVER, 1, test::DeliverBody(true, id, 0, {'h', 'i'}));
    for (size_t n = 0; n < 60; ++n) {
      test::SendBytes(s, Bytes(mo.begin() + n, mo.begin() + n + 1));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!answerSeen && !g.Stopping() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seenBeforeRest = answerSeen.load();
    test::SendBytes(s, Bytes(mo.begin() + 60, mo.end()));
    g.Serve(s, i);
  });
  auto conn = Make(client, gw, 2, 0x30, 0, 10);
  ASSERT_EQ(conn->Start(), 0);
  SubmitRecord r = Record(5);
  ASSERT_EQ(conn->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return !client.answers.empty();
  }));
  answerSeen = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.mos.size() == 1;
  }));
  conn->Stop();
  EXPECT_TRUE(seenBeforeRest) << "the answer waited for the rest of the PDU after it";
  EXPECT_EQ(gw.Accepted(), 1);
}

// While many answers are due, the wait for more wakes only once several are
// in; fewer than that end the wait at its hold, and a PDU that then arrives
// in pieces is read as its bytes come, not once enough for several answers
// are in. Both layouts, as an answer's length sets the mark.
TEST(CMPPConnectionDispatch, FewerAnswersThanDueAndAPduInPiecesAreReadAsTheyCome) {
  for (const bool v30 : {true, false}) {
    SCOPED_TRACE(v30 ? "3.0" : "2.0");
    test::TestClient client;
    client.StartThreadPool(1);
    ScriptedGateway gw(
        [](ScriptedGateway& g, TCPSocket& s, int i) {
          auto p = g.Next(s);
          g.AnswerConnect(s, p.seq, 0);
          std::vector<uint32_t> seqs;
          while (seqs.size() < 16) {
            auto sub = g.Next(s);
            if (sub.result != 0) return;
            seqs.push_back(sub.seq);
          }
          Bytes id(8, 0), burst;
          for (uint8_t n = 0; n < 3; ++n) {
            id[7] = static_cast<uint8_t>(0x30 + n);
            const Bytes answer = test::Pdu(CMPP_SUBMIT_RESP, seqs[n], test::SubmitRespBody(g.V30(), id, 0));
            burst.insert(burst.end(), answer.begin(), answer.end());
          }
          const Bytes mo = test::Pdu(CMPP_DELIVER, 1, test::DeliverBody(g.V30(), id, 0, Bytes(40, 'm')));
          burst.insert(burst.end(), mo.begin(), mo.begin() + 30);
          test::SendBytes(s, burst);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          test::SendBytes(s, Bytes(mo.begin() + 30, mo.end()));
          g.Serve(s, i);
        },
        v30);
    auto conn = Make(client, gw, CMPPConnection::kMtAndMo, v30 ? 0x30 : 0x20);
    ASSERT_EQ(conn->Start(), 0);
    for (uint32_t n = 1; n <= 16; ++n) {
      SubmitRecord r = Record(n);
      ASSERT_EQ(conn->Submit(r), 0);
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(client.mutex);
      return client.answers.size() == 3 && client.mos.size() == 1;
    }));
    EXPECT_EQ(conn->Unanswered(), 13);
    EXPECT_EQ(gw.Accepted(), 1) << "a read waited past the PDU's time-out and the link was dropped";
    conn->Stop();
  }
}

// The owner hears of an answer while the window still counts its submit: a
// release that finds the window empty then finds the answer marked too.
struct MarkingClient : test::TestClient {
  ~MarkingClient() override { Release(); }  // the pool may still be handing an answer on
  void OnSubmitRespRead(CMPPConnection* c, uint32_t) override { unansweredWhenMarked.push_back(c->Unanswered()); }
  std::vector<int> unansweredWhenMarked;  // receive thread, read once it has ended
};

TEST(CMPPConnectionSubmit, AnAnswerIsMarkedBeforeItLeavesTheWindow) {
  MarkingClient client;
  client.StartThreadPool(1);
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); });
  auto conn = Make(client, gw);
  ASSERT_EQ(conn->Start(), 0);
  SubmitRecord r = Record(1);
  ASSERT_EQ(conn->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] { return conn->Unanswered() == 0; }));
  conn->Stop();
  EXPECT_EQ(client.unansweredWhenMarked, std::vector<int>{1});
}

TEST(CMPPConnectionSubmit, RefusedSubmitLeavesTheConnectionFree) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i); });
  auto conn = Make(client, gw);
  ASSERT_EQ(conn->Start(), 0);
  client.allowSubmit = 0;
  SubmitRecord r = Record(1);
  EXPECT_EQ(conn->Submit(r), CMPPConnection::kErrSubmitRefused);
  EXPECT_FALSE(conn->IsBusy());
  EXPECT_EQ(gw.CountOf(CMPP_SUBMIT), 0u);
  conn->Stop();
}

TEST(CMPPConnectionSubmit, SubmitOnALoggedOutLinkWaitsForTheReceiveThreadsLogin) {
  // Link 0 logs in and is dropped; link 1 refuses by closing; link 2 works.
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) {
    if (i == 0) {
      auto p = g.Next(s);
      g.AnswerConnect(s, p.seq, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    if (i == 1) {
      g.Next(s);
      return;
    }
    g.Serve(s, i);
  });
  auto conn = Make(client, gw);
  conn->SetReloginPause(60000);  // the submit must not wait for the pause
  ASSERT_EQ(conn->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return client.loginFailed.load() == 1; }));
  EXPECT_FALSE(conn->IsLoggedIn());
  EXPECT_TRUE(conn->IsRunning());

  const auto t0 = std::chrono::steady_clock::now();
  SubmitRecord r = Record(11);
  int result = -99;
  std::thread worker([&] { result = conn->Submit(r); });
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) == 1; }));
  EXPECT_EQ(gw.ReceivedOf(CMPP_SUBMIT)[0].index, 2);
  EXPECT_EQ(gw.Accepted(), 3);  // one login for the worker and the receive thread together
  // The login's hook runs after the waiting submit was let go.
  EXPECT_TRUE(WaitFor([&] { return client.connected.load() == 2; })) << client.connected.load();
  const auto t1 = std::chrono::steady_clock::now();
  conn->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
}

TEST(CMPPConnectionSubmit, StopEndsARelogPauseAtOnce) {
  test::TestClient client;
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) {
    if (i == 0) {
      auto p = g.Next(s);
      g.AnswerConnect(s, p.seq, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;  // dropped; every later login refused by closing
    }
    g.Next(s);
  });
  auto conn = Make(client, gw);
  conn->SetReloginPause(60000);
  ASSERT_EQ(conn->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return client.loginFailed.load() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  conn->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(client.closed.load(), 1);
}

}  // namespace
}  // namespace relay
