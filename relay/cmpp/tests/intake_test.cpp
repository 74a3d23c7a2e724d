// What the connection does with MOs its owner cannot keep: an MO the owner
// refuses is neither answered nor handed on, and while the owner's backlog is
// past its bound a link that carries MOs reads nothing, until it is down to
// half; an MT-only link reads on.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "relay/cmpp/CMPPConnection.h"
#include "relay/cmpp/tests/HoldWorkers.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::Bytes;
using test::ScriptedGateway;
using test::WaitFor;

// Refuses the first `refuse` records it is asked to keep; reports `waiting`
// records kept elsewhere.
class KeepingClient : public test::TestClient {
 public:
  ~KeepingClient() override { Release(); }  // the pool may still be handing work on
  uint64_t OnDeliverRead(CMPPConnection*, const DeliverRecord&) override {
    return refuse.fetch_sub(1) > 0 ? kNotTaken : 0;
  }
  size_t WaitingElsewhere() override {
    ++looks;
    return waiting.load();
  }
  std::atomic<int> refuse{0};
  std::atomic<size_t> waiting{0};
  std::atomic<uint64_t> looks{0};  // how often the backlog was looked at
};

std::unique_ptr<CMPPConnection> Make(test::TestClient& client, ScriptedGateway& gw, uint32_t kind = 2) {
  auto c = std::make_unique<CMPPConnection>(&client, "CMPP3TOKEN:20250101000000000", "127.0.0.1", gw.Port(), 0x30,
                                            "901234", "secret", "ICP01", kind, 0, 25, 1800, false);
  c->SetSocketTimeout(2);
  return c;
}

Bytes Deliver(uint8_t id, const char* text) {
  return test::Pdu(CMPP_DELIVER, id, test::DeliverBody(true, Bytes(8, id), 0, Bytes(text, text + strlen(text))));
}

std::vector<uint32_t> AnsweredSeqs(ScriptedGateway& gw) {
  std::vector<uint32_t> out;
  for (auto& r : gw.ReceivedOf(CMPP_DELIVER_RESP)) out.push_back(r.pdu.seq);
  return out;
}

TEST(CMPPConnectionIntake, AnMoTheOwnerCannotKeepIsNotAnswered) {
  KeepingClient client;
  client.refuse = 1;
  client.StartThreadPool(1);
  ScriptedGateway gw([](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    test::SendBytes(s, Deliver(1, "first"));   // refused
    test::SendBytes(s, Deliver(2, "second"));  // kept
    g.Serve(s, i);
  });
  auto conn = Make(client, gw);
  ASSERT_EQ(conn->Start(), 0);
  // PDUs are handled in their order: once the second is answered, the first
  // would have been.
  ASSERT_TRUE(WaitFor([&] { return !AnsweredSeqs(gw).empty(); }));
  EXPECT_EQ(AnsweredSeqs(gw), std::vector<uint32_t>{2});
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.mos.size() == 1;
  }));
  EXPECT_EQ(client.mos[0], "second");
  conn->Stop();
}

TEST(CMPPConnectionIntake, ABacklogPastItsBoundStopsReadingUntilItHasHalved) {
  KeepingClient client;
  client.StartThreadPool(1);
  std::atomic<bool> send{false};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int i) {
    auto p = g.Next(s);
    g.AnswerConnect(s, p.seq, 0);
    while (!send && !g.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::SendBytes(s, Deliver(7, "held"));
    g.Serve(s, i);
  });
  auto conn = Make(client, gw);
  client.waiting = CMPPClient::kIntakeBound + 1;
  ASSERT_EQ(conn->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return client.LinesContaining("reading from the gateway paused") == 1; }));
  send = true;
  // The MO arrives and lies unread in the socket.
  const int fd = static_cast<int>(conn->SocketHandle());
  ASSERT_TRUE(WaitFor([&] {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }));
  EXPECT_TRUE(AnsweredSeqs(gw).empty());
  client.waiting = CMPPClient::kIntakeBound / 2;
  ASSERT_TRUE(WaitFor([&] { return AnsweredSeqs(gw) == std::vector<uint32_t>{7}; }));
  EXPECT_EQ(client.LinesContaining("reading from the gateway resumed"), 1u);
  // The answer goes out once the MO is kept; the pool hands it on after that.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.mos.size() == 1;
  }));
  // A stop ends a pause.
  client.waiting = CMPPClient::kIntakeBound + 1;
  ASSERT_TRUE(WaitFor([&] { return client.LinesContaining("reading from the gateway paused") == 2; }));
  conn->Stop();
  EXPECT_FALSE(conn->IsRunning());
}

// A gateway the test drives: it answers logins and submits as they come and
// sends what the test queues, in order, while it reads.
class DrivenGateway {
 public:
  DrivenGateway()
      : gw_([this](ScriptedGateway& g, TCPSocket& s, int i) { Script(g, s, i); }) {}
  void Send(const Bytes& pdu) {
    std::lock_guard<std::mutex> g(mu_);
    outbox_.push_back(pdu);
  }
  ScriptedGateway& Gateway() { return gw_; }
  size_t Count(uint32_t command) { return gw_.CountOf(command); }

 private:
  void Script(ScriptedGateway& g, TCPSocket& s, int i) {
    const int fd = static_cast<int>(static_cast<unsigned int>(s));
    uint32_t submits = 0;
    while (!g.Stopping()) {
      std::vector<Bytes> out;
      {
        std::lock_guard<std::mutex> l(mu_);
        out.swap(outbox_);
      }
      for (const Bytes& b : out) test::SendBytes(s, b);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      test::PeerPdu q = test::ReadPdu(s);
      if (q.result != 0) return;
      g.Record(q, i);
      if (q.command == CMPP_CONNECT) g.AnswerConnect(s, q.seq, 0);
      if (q.command == CMPP_SUBMIT)
        test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, q.seq, test::SubmitRespBody(true, Bytes(8, ++submits), 0)));
      if (q.command == CMPP_TERMINATE) return;
    }
  }

  std::mutex mu_;
  std::vector<Bytes> outbox_;
  ScriptedGateway gw_;  // last: its threads use the members above
};

Bytes ActiveTest(uint32_t seq) { return test::Pdu(CMPP_ACTIVE_TEST, seq, {}); }

// The owner's backlog looked at `n` more times by the receive thread: it has
// decided on what it saw that often.
bool LookedAgain(KeepingClient& client, uint64_t n) {
  const uint64_t from = client.looks.load();
  return WaitFor([&] { return client.looks.load() >= from + n; });
}

TEST(CMPPConnectionIntake, AnMtOnlyLinkPastTheBoundAnswersSubmitsAndHeartbeats) {
  KeepingClient client;
  client.StartThreadPool(1);
  client.waiting = CMPPClient::kIntakeBound + 1;
  DrivenGateway gw;
  auto conn = Make(client, gw.Gateway(), CMPPConnection::kMtOnly);
  ASSERT_EQ(conn->Start(), 0);
  for (uint32_t i = 1; i <= 3; ++i) {
    SubmitRecord r = test::OneSubmit(i);
    ASSERT_EQ(conn->Submit(r), 0);
    gw.Send(ActiveTest(100 + i));
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() == 3;
  }));
  ASSERT_TRUE(WaitFor([&] { return gw.Count(CMPP_ACTIVE_TEST_RESP) == 3; }));
  EXPECT_EQ(conn->Unanswered(), 0);
  // An MO on it meanwhile is left to the gateway to send again: the
  // heartbeat behind it is answered, the MO is not.
  gw.Send(Deliver(9, "mo on an MT link"));
  gw.Send(ActiveTest(200));
  ASSERT_TRUE(WaitFor([&] { return gw.Count(CMPP_ACTIVE_TEST_RESP) == 4; }));
  EXPECT_EQ(gw.Count(CMPP_DELIVER_RESP), 0u);
  EXPECT_EQ(client.LinesContaining("reading from the gateway paused"), 0u);
  // Below the bound it takes MOs again.
  client.waiting = CMPPClient::kIntakeBound;
  gw.Send(Deliver(10, "taken"));
  ASSERT_TRUE(WaitFor([&] { return gw.Count(CMPP_DELIVER_RESP) == 1; }));
  // Acknowledged before a pool worker hands it on: wait for that too.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return !client.mos.empty();
  }));
  conn->Stop();
  std::lock_guard<std::mutex> g(client.mutex);
  EXPECT_EQ(client.mos, std::vector<std::string>{"taken"});
}

// Links that carry MOs: kind 0 and kind 2.
class CMPPConnectionIntakePause : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CMPPConnectionIntakePause, PausesPastTheBoundAndResumesAtHalf) {
  KeepingClient client;
  client.StartThreadPool(1);
  client.waiting = CMPPClient::kIntakeBound;  // at the bound: not past it
  DrivenGateway gw;
  auto conn = Make(client, gw.Gateway(), GetParam());
  ASSERT_EQ(conn->Start(), 0);
  gw.Send(ActiveTest(1));
  ASSERT_TRUE(WaitFor([&] { return gw.Count(CMPP_ACTIVE_TEST_RESP) == 1; }));
  EXPECT_TRUE(LookedAgain(client, 1));
  EXPECT_EQ(client.LinesContaining("reading from the gateway paused"), 0u);
  // One past it: the next pass pauses.
  client.waiting = CMPPClient::kIntakeBound + 1;
  gw.Send(ActiveTest(2));
  ASSERT_TRUE(WaitFor([&] { return client.LinesContaining("reading from the gateway paused") == 1; }));
  // The gateway's heartbeat lies unread in the socket, also one above half
  // the bound. (Heartbeat 2 may or may not have been read before the pause.)
  auto answeredSeq = [&](uint32_t seq) {
    for (auto& r : gw.Gateway().ReceivedOf(CMPP_ACTIVE_TEST_RESP))
      if (r.pdu.seq == seq) return true;
    return false;
  };
  gw.Send(ActiveTest(3));
  const int fd = static_cast<int>(conn->SocketHandle());
  ASSERT_TRUE(WaitFor([&] {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  }));
  client.waiting = CMPPClient::kIntakeBound / 2 + 1;
  ASSERT_TRUE(LookedAgain(client, 3));
  EXPECT_FALSE(answeredSeq(3));
  EXPECT_EQ(client.LinesContaining("reading from the gateway resumed"), 0u);
  // At half it reads again.
  client.waiting = CMPPClient::kIntakeBound / 2;
  ASSERT_TRUE(WaitFor([&] { return answeredSeq(3) && gw.Count(CMPP_ACTIVE_TEST_RESP) == 3; }));
  EXPECT_EQ(client.LinesContaining("reading from the gateway resumed"), 1u);
  conn->Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CMPPConnectionIntakePause,
                         ::testing::Values(CMPPConnection::kMoOnly, CMPPConnection::kMtAndMo),
                         [](const auto& info) { return info.param == CMPPConnection::kMoOnly ? "MoOnly" : "MtAndMo"; });

TEST(CMPPConnectionIntake, MosAndReportsRunByThePoolLeaveNoBacklog) {
  test::TestClient client;
  client.StartThreadPool(1);
  test::HoldWorkers hold;
  ASSERT_TRUE(hold.HoldAll(client.Pool()));
  DrivenGateway gw;
  auto conn = Make(client, gw.Gateway());
  ASSERT_EQ(conn->Start(), 0);
  const Bytes id(8, 3);
  for (uint8_t i = 1; i <= 3; ++i) gw.Send(Deliver(i, "mo"));
  for (uint32_t i = 4; i <= 5; ++i)
    gw.Send(test::Pdu(CMPP_DELIVER, i, test::DeliverBody(true, id, 1, test::ReportContent(true, id, "DELIVRD", "1", i))));
  // Held in the pool, they count.
  ASSERT_TRUE(WaitFor([&] { return client.Backlog() == 5; }));
  hold.open = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.mos.size() == 3 && client.reports.size() == 2;
  }));
  EXPECT_TRUE(WaitFor([&] { return client.Backlog() == 0; }));
  conn->Stop();
}

}  // namespace
}  // namespace relay
