// Release of the engine: its order (delivers held, the pool drained, the
// answers of what was written awaited, then the rest handed to the owner)
// and its threads that wait: a pool worker stuck behind a relogin to a
// gateway that never answers CMPP_CONNECT, a Submit that waits for a free
// connection or a full window, and a submitting thread inside its own send.
// None may outlive the release, nor use a connection it freed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <poll.h>
#include <thread>
#include <vector>

#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CMPPWorkItem.h"
#include "relay/cmpp/tests/HoldWorkers.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::HoldWorkers;
using test::ScriptedGateway;
using test::WaitFor;

// Counts what the engine hands on and what had arrived when the release
// handed the owner what was still unanswered.
class OrderClient : public test::TestClient {
 public:
  void OnSubmitRespRead(CMPPConnection*, uint32_t) override { ++answersRead; }
  void OnReleaseDrained() override {
    std::lock_guard<std::mutex> g(mutex);
    answersAtDrained = static_cast<int>(answers.size());
    drainedUnanswered = unansweredOf ? unansweredOf->Unanswered() : -1;
  }
  std::atomic<int> answersRead{0};
  int answersAtDrained = -1, drainedUnanswered = -1;
  CMPPConnection* unansweredOf = nullptr;
};

TEST(EngineRelease, AnswersQueuedInThePoolAndThoseOfSubmitsWrittenInTheDrainComeBeforeTheRest) {
  // Every submit is answered 300 ms after it came; an MO goes out on request,
  // and whether the relay acknowledged it is noted.
  std::atomic<bool> sendMo{false};
  std::atomic<int> deliverResps{0};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint32_t>> due;
    uint8_t n = 0;
    while (!g.Stopping()) {
      pollfd p{static_cast<int>(static_cast<unsigned int>(s)), POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        test::PeerPdu pdu = test::ReadPdu(s);
        if (pdu.result != 0) return;
        g.Record(pdu, 0);
        if (pdu.command == CMPP_CONNECT) g.AnswerConnect(s, pdu.seq, 0);
        if (pdu.command == CMPP_TERMINATE) return;
        if (pdu.command == CMPP_DELIVER_RESP) ++deliverResps;
        if (pdu.command == CMPP_SUBMIT)
          due.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(300), pdu.seq);
      }
      if (sendMo.exchange(false))
        test::SendBytes(s, test::Pdu(CMPP_DELIVER, 900, test::DeliverBody(true, test::Bytes(8, 9), 0, {'h', 'i'})));
      while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
        test::Bytes id(8, 0);
        id[7] = ++n;
        test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, due.front().second, test::SubmitRespBody(true, id, 0)));
        due.erase(due.begin());
      }
    }
  });
  OrderClient client;
  client.StartThreadPool(1);
  CMPPConnection* c = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "901234", "pw", "ICP",
                                              CMPPConnection::kMtAndMo, 0, 10, 1800);
  ASSERT_NE(c, nullptr);
  client.unansweredOf = c;
  client.SetSubmitHere(false);  // the submits below must wait in the pool

  HoldWorkers gate;
  ASSERT_TRUE(gate.HoldAll(client.Pool()));
  // Five written now, whose answers queue up behind the gate ...
  for (uint32_t i = 0; i < 5; ++i) {
    SubmitRecord r = test::OneSubmit(i);
    ASSERT_EQ(c->Submit(r), 0);
  }
  // ... and five handed to the pool, written only while the release drains it.
  for (uint32_t i = 5; i < 10; ++i) {
    SubmitRecord r = test::OneSubmit(i);
    ASSERT_EQ(client.Submit(r), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return client.answersRead.load() == 5; }));

  std::thread releasing([&] { client.Release(); });
  ASSERT_TRUE(WaitFor([&] { return c->DeliversHeld(); }));
  // An MO while the links hold their delivers: on the wire it comes before
  // the answers to the submits the drain writes, so the release, which
  // waits for those, has read it.
  sendMo = true;
  ASSERT_TRUE(WaitFor([&] { return !sendMo.load(); }));
  gate.open = true;
  releasing.join();

  EXPECT_EQ(client.answersAtDrained, 10) << "every answer read or awaited was handed on before the rest";
  EXPECT_EQ(client.drainedUnanswered, 0);
  EXPECT_EQ(gw.CountOf(CMPP_SUBMIT), 10u);
  EXPECT_EQ(deliverResps.load(), 0) << "no MO is acknowledged once the release has begun";
  std::lock_guard<std::mutex> g(client.mutex);
  EXPECT_TRUE(client.mos.empty());
}

TEST(EngineRelease, WorkerBehindASilentReloginEndsWithTheRelease) {
  // The first link logs in and is dropped once the client has it; every
  // later one is accepted and then never answered.
  std::atomic<bool> drop{false};
  ScriptedGateway gw{[&drop](ScriptedGateway& g, TCPSocket& s, int i) {
    test::PeerPdu login = g.Next(s);
    if (i == 0) {
      g.AnswerConnect(s, login.seq, 0);
      while (!drop && !g.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;  // closed by the gateway
    }
    while (g.Next(s, 3600).result == 0) {
    }
  }};
  test::TestClient client;
  client.StartThreadPool(1);
  CMPPConnection* c = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "901234", "pw", "ICP",
                                              CMPPConnection::kMtOnly, 0, 10, 1800);
  ASSERT_NE(c, nullptr);
  drop = true;
  ASSERT_TRUE(WaitFor([&] { return gw.Accepted() >= 2; }, 10));  // the relogin is waiting for its answer

  // A submit for that link: its worker waits for the link's send lock and
  // then for the relogin, far longer than the pool's stop wait.
  CWorkerCmpp worker;
  auto item = std::make_unique<CMPPWorkItem>();
  item->FillSubmit(&client, c, test::OneSubmit(7));
  ASSERT_TRUE(client.Pool().Post(&worker, std::move(item)));
  ASSERT_TRUE(WaitFor([&] { return client.Pool().BusyCount() == 1; }, 5));

  client.Release();
  for (const auto& [id, code] : client.Pool().LastStopExitCodes()) EXPECT_EQ(code, 0) << "worker " << id;
  EXPECT_TRUE(client.Pool().WaitForAbandoned(0));
  // The record was not lost: its failure reached the hook before the release ended.
  EXPECT_EQ(client.submitFail.load(), 1);
  EXPECT_EQ(client.ConnectionCount(), 0u);
}

TEST(EngineRelease, SubmitWaitingForAFreeConnectionEndsWithTheRelease) {
  test::TestClient client;
  client.StartThreadPool(1);
  client.SetSubmitWait(1000000, 10);  // hours: only the release can end it
  auto waiting = std::async(std::launch::async, [&] {
    SubmitRecord r = test::OneSubmit(9);
    return client.Submit(r);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);  // it does wait
  client.Release();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CMPPClient::kErrNoConnection);
  EXPECT_EQ(client.LinesContaining("The record whose id is equal to 9 failed to be sent!"), 1u);
}

// A gateway that logs every link in and takes submits, but holds their
// answers until the test opens it; then it answers all, held ones first.
struct HeldAnswers {
  std::atomic<bool> open{false};
  std::atomic<int> answered{0};
  ScriptedGateway gw{[this](ScriptedGateway& g, TCPSocket& s, int) {
    std::vector<uint32_t> held;
    while (!g.Stopping()) {
      pollfd p{static_cast<int>(static_cast<unsigned int>(s)), POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        test::PeerPdu pdu = test::ReadPdu(s);
        if (pdu.result != 0) return;
        g.Record(pdu, 0);
        if (pdu.command == CMPP_CONNECT) g.AnswerConnect(s, pdu.seq, 0);
        if (pdu.command == CMPP_ACTIVE_TEST) test::SendBytes(s, test::Pdu(CMPP_ACTIVE_TEST_RESP, pdu.seq, {0}));
        if (pdu.command == CMPP_TERMINATE) {
          test::SendBytes(s, test::Pdu(CMPP_TERMINATE_RESP, pdu.seq, {}));
          return;
        }
        if (pdu.command == CMPP_SUBMIT) held.push_back(pdu.seq);
      }
      for (; open && !held.empty(); held.erase(held.begin())) {
        test::Bytes id(8, 0);
        id[7] = static_cast<uint8_t>(++answered);
        test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, held.front(), test::SubmitRespBody(true, id, 0)));
      }
    }
  }};
};

// A logged-in MT link that takes no more (its window full on the wire, none
// answered, the gateway holding the answers, and a window more queued behind
// it) and a Submit that waits for it, for hours unless something ends the wait.
class FullWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    client.StartThreadPool(2);
    c = client.CreateConnection("127.0.0.1", gw.gw.Port(), 0x30, "901234", "pw", "ICP", CMPPConnection::kMtOnly, 0,
                                10, 1800);
    ASSERT_NE(c, nullptr);
    client.SetSubmitWait(1000000, 10);
    for (uint32_t i = 1; i <= kHanded; ++i) {
      SubmitRecord r = test::OneSubmit(i);
      ASSERT_EQ(client.Submit(r), 0) << "submit " << i;
    }
    // The end of the caller's run: less than a batch's room is written now,
    // not when answers make room for a whole batch.
    client.WriteQueued();
    ASSERT_TRUE(WaitFor([&] { return gw.gw.CountOf(CMPP_SUBMIT) == kInFlight; }));
    ASSERT_TRUE(WaitFor([&] { return c->Reserved() == CMPPConnection::kQueueDepth; }));
    ASSERT_EQ(c->Unanswered(), static_cast<int>(kInFlight));
    ASSERT_EQ(c->Queued(), static_cast<size_t>(CMPPConnection::kQueueDepth));
    waiting = std::async(std::launch::async, [&] {
      SubmitRecord r = test::OneSubmit(99);
      return client.Submit(r);
    });
    ASSERT_TRUE(WaitFor([&] { return client.Usable().Waiters() == 1; }));
  }
  void TearDown() override {
    gw.open = true;
    if (waiting.valid()) client.EndSubmits();
  }

  static constexpr uint32_t kInFlight = CMPPConnection::kWindow + 1;
  static constexpr uint32_t kHanded = kInFlight + CMPPConnection::kQueueDepth;
  HeldAnswers gw;
  test::TestClient client;
  CMPPConnection* c = nullptr;
  std::future<int> waiting;
};

TEST_F(FullWindow, ReleaseEndsTheWaitingSubmitAtOnceAndTouchesNoFreedLink) {
  std::thread releasing([&] { client.Release(); });
  // The release waits for the window's answers, which the gateway holds: the
  // waiting Submit has to end before any of them comes.
  const bool ended = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const int answeredThen = gw.answered.load();
  gw.open = true;
  releasing.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(answeredThen, 0);
  EXPECT_EQ(waiting.get(), CMPPClient::kErrNoConnection);
  EXPECT_EQ(gw.gw.CountOf(CMPP_SUBMIT), kHanded) << "the queued were written as room came, the waiting record not";
  EXPECT_EQ(client.LinesContaining("The record whose id is equal to 99 failed to be sent!"), 1u);
  EXPECT_EQ(client.submitFail.load(), 0);
  std::lock_guard<std::mutex> g(client.mutex);
  EXPECT_EQ(client.answers.size(), kHanded) << "the answers of all written were awaited";
}

TEST_F(FullWindow, EndSubmitsEndsTheWaitingSubmitAndRefusesOthersUntilTheNextStart) {
  client.EndSubmits();  // what a stop does before it waits for the MT thread
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), CMPPClient::kErrNoConnection);
  EXPECT_EQ(c->Unanswered(), static_cast<int>(kInFlight)) << "it ended while the window was still full";

  // Room again, but submits stay ended: a later one returns at once, unsent.
  gw.open = true;
  ASSERT_TRUE(WaitFor([&] { return c->Unanswered() == 0 && c->Queued() == 0; }));
  EXPECT_EQ(gw.gw.CountOf(CMPP_SUBMIT), kHanded) << "what was queued went out as room came";
  SubmitRecord late = test::OneSubmit(100);
  EXPECT_EQ(client.Submit(late), CMPPClient::kErrNoConnection);
  // A re-initialisation that keeps the running client starts it again.
  client.StartThreadPool(2);
  SubmitRecord again = test::OneSubmit(101);
  EXPECT_EQ(client.Submit(again), 0);
  EXPECT_TRUE(WaitFor([&] { return gw.gw.CountOf(CMPP_SUBMIT) == kHanded + 1; }));
}

TEST(EngineRelease, WaitsForASubmittingThreadInsideItsOwnSend) {
  HeldAnswers gw;
  gw.open = true;
  OrderClient client;
  client.StartThreadPool(2);
  CMPPConnection* c = client.CreateConnection("127.0.0.1", gw.gw.Port(), 0x30, "901234", "pw", "ICP",
                                              CMPPConnection::kMtOnly, 0, 10, 1800);
  ASSERT_NE(c, nullptr);
  client.unansweredOf = c;
  const std::thread::id submitter = std::this_thread::get_id();
  std::atomic<bool> inSend{false};
  std::atomic<int> closedInSend{-1};
  std::atomic<bool> startedInSend{false};
  // The submitting thread, inside its own send, stays there until the
  // release says it waits for it; the link must still be whole then.
  client.onSubmit = [&](CMPPConnection*, const SubmitRecord&) {
    if (std::this_thread::get_id() != submitter) return;
    inSend = true;
    WaitFor([&] { return client.LinesContaining("submitting threads still use a connection") == 1; });
    closedInSend = client.closed.load();
    startedInSend = client.IsStarted();
  };
  std::thread releasing([&] {
    WaitFor([&] { return inSend.load(); });
    client.Release();
  });
  SubmitRecord r = test::OneSubmit(5);
  const int result = client.Submit(r);
  releasing.join();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(startedInSend.load()) << "the release waited for the send before it stopped the pool";
  EXPECT_EQ(closedInSend.load(), 0);
  EXPECT_EQ(client.LinesContaining("Release|1 submitting threads still use a connection, waiting for them;"), 1u);
  EXPECT_EQ(client.submitOk.load() + client.submitFail.load(), 1) << "one outcome";
  EXPECT_EQ(client.submitOk.load(), 1);
  EXPECT_EQ(gw.gw.CountOf(CMPP_SUBMIT), 1u);
  std::lock_guard<std::mutex> g(client.mutex);
  EXPECT_EQ(client.answersAtDrained, 1) << "the send ended before the drain, and its answer was awaited";
  EXPECT_EQ(client.drainedUnanswered, 0);
  EXPECT_EQ(client.closed.load(), 1);
}

}  // namespace
}  // namespace relay
