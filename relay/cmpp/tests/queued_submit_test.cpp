// Submits queued on a link: the submitting thread queues what a link gets
// while an answer is due on it, and the queued go out together once that
// answer comes, at the end of the caller's run, on the next login, or at a
// release; a link that cannot log in again reports them unsent. A full
// window takes a window more queued, written only as answers make room. Each case
// holds the first submit's answer at the gateway, so the later ones wait
// queued by construction, and ends by counting what the gateway read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::ScriptedGateway;
using test::WaitFor;

// The record's SubmitID travels in its text, so the gateway can tell which it read.
SubmitRecord Numbered(uint32_t id) {
  SubmitRecord r = test::OneSubmit(id);
  r.Msg_Length = static_cast<uint32_t>(std::snprintf(reinterpret_cast<char*>(r.Msg_Content), 16, "id:%04u", id));
  return r;
}

uint32_t IdOf(const test::PeerPdu& p) {
  const std::string bytes(p.bytes.begin(), p.bytes.end());
  const size_t at = bytes.find("id:");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(bytes.substr(at + 3, 4)));
}

void Answer(ScriptedGateway& g, TCPSocket& s, const test::PeerPdu& p) {
  test::Bytes id(8, 0);
  id[7] = static_cast<uint8_t>(IdOf(p));
  test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, p.seq, test::SubmitRespBody(g.V30(), id, 0)));
}

// What the first login's gateway does once it has read the first submit.
enum class Then {
  kAnswerOnGo,       // holds its answer until the test says go, then answers everything
  kNeverAnswer,      // reads on, answers nothing
  kAnswerAtFour,     // answers nothing until four submits are in, then everything
  kDrop,             // closes the link on go; the next login is served
  kDropAndRefuse,    // closes the link on go; every later login is refused
  kHoldAll,          // reads on and holds every answer until go, then answers one every 2 ms
};

struct Fixture {
  explicit Fixture(Then then)
      : gw([this, then](ScriptedGateway& g, TCPSocket& s, int index) {
          test::PeerPdu login = g.Next(s);
          if (login.result != 0) return;
          g.Record(login, index);
          if (index > 0) {
            if (then == Then::kDropAndRefuse) {
              g.AnswerConnect(s, login.seq, 3);
              return;
            }
            g.AnswerConnect(s, login.seq, 0);
            g.Serve(s, index);
            return;
          }
          g.AnswerConnect(s, login.seq, 0);
          std::vector<test::PeerPdu> held;
          auto read = [&] {
            test::PeerPdu p = g.Next(s, 1);
            if (p.result == 0) g.Record(p, index);
            return p;
          };
          while (held.empty() && !g.Stopping()) {
            test::PeerPdu p = read();
            if (p.result == 0 && p.command == CMPP_SUBMIT) held.push_back(p);
          }
          if (then == Then::kNeverAnswer) {
            g.Serve(s, index, false);
            return;
          }
          if (then == Then::kAnswerAtFour || then == Then::kHoldAll) {
            auto holding = [&] { return then == Then::kHoldAll ? go.load() == 0 : held.size() < 4; };
            while (holding() && !g.Stopping()) {
              test::PeerPdu p = read();
              if (p.result == 0 && p.command == CMPP_SUBMIT) held.push_back(p);
            }
          } else {
            while (go.load() == 0 && !g.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (then == Then::kDrop || then == Then::kDropAndRefuse) return;  // the script's end closes it
          }
          for (const test::PeerPdu& p : held) {
            Answer(g, s, p);
            // One at a time, so that each read of the link's makes room for one.
            if (then == Then::kHoldAll) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          for (;;) {
            test::PeerPdu p = read();
            if (p.result != 0 || p.command == CMPP_TERMINATE) return;
            if (p.command == CMPP_SUBMIT) Answer(g, s, p);
            if (p.command == CMPP_ACTIVE_TEST) test::SendBytes(s, test::Pdu(CMPP_ACTIVE_TEST_RESP, p.seq, {0}));
          }
        }) {
    // OnSubmit runs under the send lock just before the write: what is
    // unanswered then is what the write adds to.
    client.onSubmit = [this](CMPPConnection* c, const SubmitRecord&) {
      const int before = c->Unanswered();
      int seen = mostUnansweredBeforeAWrite.load();
      while (before > seen && !mostUnansweredBeforeAWrite.compare_exchange_weak(seen, before)) {
      }
    };
    client.StartThreadPool(4);
    link = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "901234", "pw", "ICP", CMPPConnection::kMtOnly, 0,
                                   10, 1800);
    if (link) link->SetReloginPause(50);
  }
  ~Fixture() {
    go = 1;
    client.Release();
  }

  // The first submit is written at once (nothing is due on the link); the
  // next `queued` wait behind its answer. The receive thread is asleep on
  // the socket first, past the write it makes before each wait.
  testing::AssertionResult SubmitFirstAndQueue(uint32_t queued) {
    if (testing::AssertionResult each = SubmitEach(1 + queued); !each) return each;
    if (!WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) >= 1; })) return testing::AssertionFailure() << "none read";
    if (link->Queued() != queued) return testing::AssertionFailure() << link->Queued() << " queued";
    return testing::AssertionSuccess();
  }
  // SubmitIDs the gateway read on login `index` (-1: any), each as often as read.
  std::multiset<uint32_t> Read(int index = -1) {
    std::multiset<uint32_t> ids;
    for (const auto& r : gw.ReceivedOf(CMPP_SUBMIT))
      if (index < 0 || r.index == index) ids.insert(IdOf(r.pdu));
    return ids;
  }
  // Submits 1 ... n once the receive thread is asleep on the socket, each
  // of which must be taken without a wait.
  testing::AssertionResult SubmitEach(uint32_t n) {
    if (link == nullptr) return testing::AssertionFailure() << "no link";
    if (!WaitFor([&] { return link->WaitsBegun() >= 1; })) return testing::AssertionFailure() << "never waits";
    for (uint32_t id = 1; id <= n; ++id) {
      SubmitRecord r = Numbered(id);
      if (client.Submit(r) != 0) return testing::AssertionFailure() << "submit " << id;
    }
    return testing::AssertionSuccess();
  }
  std::multiset<uint32_t> OneTo(uint32_t n) {
    std::multiset<uint32_t> ids;
    for (uint32_t id = 1; id <= n; ++id) ids.insert(id);
    return ids;
  }
  size_t Answers() {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size();
  }

  std::atomic<int> go{0};
  std::atomic<int> mostUnansweredBeforeAWrite{0};
  ScriptedGateway gw;
  test::TestClient client;
  CMPPConnection* link = nullptr;
};

const std::multiset<uint32_t> kOneToFour{1, 2, 3, 4};

TEST(QueuedSubmit, TheQueuedGoOutTogetherOnceTheAnswerDueComes) {
  Fixture f(Then::kAnswerOnGo);
  ASSERT_TRUE(f.SubmitFirstAndQueue(5));
  // Nothing else writes them while the answer is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.link->Queued(), 5u) << "queued behind the answer due";
  EXPECT_EQ(f.Read(), std::multiset<uint32_t>{1});
  f.go = 1;
  ASSERT_TRUE(WaitFor([&] { return f.Answers() == 6; }));
  EXPECT_EQ(f.Read(), (std::multiset<uint32_t>{1, 2, 3, 4, 5, 6})) << "each written once";
  EXPECT_EQ(f.client.submitOk.load(), 6);
  EXPECT_EQ(f.client.submitFail.load(), 0);
  EXPECT_EQ(f.link->Queued(), 0u);
  EXPECT_EQ(f.link->Reserved(), 0) << "every slot given back";
}

TEST(QueuedSubmit, TheCallersRunEndWritesWhatWaitsForAnAnswerThatNeverComes) {
  Fixture f(Then::kNeverAnswer);
  ASSERT_TRUE(f.SubmitFirstAndQueue(3));
  f.client.WriteQueued();
  ASSERT_TRUE(WaitFor([&] { return f.gw.CountOf(CMPP_SUBMIT) == 4; }));
  EXPECT_EQ(f.Read(), kOneToFour);
  EXPECT_EQ(f.client.submitOk.load(), 4);
  EXPECT_EQ(f.link->Unanswered(), 4);
}

TEST(QueuedSubmit, AReleaseWritesTheQueuedAndAwaitsTheirAnswers) {
  Fixture f(Then::kAnswerAtFour);
  ASSERT_TRUE(f.SubmitFirstAndQueue(3));
  f.client.Release();
  EXPECT_EQ(f.Read(), kOneToFour);
  EXPECT_EQ(f.Answers(), 4u) << "the release waited for the answers of what it wrote";
  EXPECT_EQ(f.client.submitOk.load(), 4);
  EXPECT_EQ(f.client.submitFail.load(), 0);
}

TEST(QueuedSubmit, TheQueuedGoOnTheNextLoginWhenTheLinkDrops) {
  Fixture f(Then::kDrop);
  ASSERT_TRUE(f.SubmitFirstAndQueue(3));
  f.go = 1;
  ASSERT_TRUE(WaitFor([&] { return f.Answers() == 3; }));
  EXPECT_EQ(f.Read(0), std::multiset<uint32_t>{1});
  EXPECT_EQ(f.Read(1), (std::multiset<uint32_t>{2, 3, 4})) << "written once, on the new login";
  EXPECT_EQ(f.client.submitOk.load(), 4);
  EXPECT_EQ(f.client.submitFail.load(), 0);
}

TEST(QueuedSubmit, ALinkThatCannotLogInAgainReportsTheQueuedUnsent) {
  Fixture f(Then::kDropAndRefuse);
  ASSERT_TRUE(f.SubmitFirstAndQueue(3));
  f.go = 1;
  ASSERT_TRUE(WaitFor([&] { return f.client.submitFail.load() == 3; }));
  EXPECT_EQ(f.client.lastSubmitError.load(), CMPPConnection::kErrNoLogin);
  EXPECT_EQ(f.client.LinesContaining("3 queued submits not sent"), 1u);
  EXPECT_EQ(f.Read(), std::multiset<uint32_t>{1}) << "none of them written anywhere";
  EXPECT_EQ(f.link->Reserved(), 0);
}

// A full window and a window more queued behind it: the wire carries no
// more than the window, the next submit waits for room, and as the answers
// come the receive thread refills the window from the queue.
constexpr uint32_t kInFlight = CMPPConnection::kWindow + 1;
constexpr uint32_t kHanded = kInFlight + CMPPConnection::kQueueDepth;

TEST(QueuedSubmit, AFullWindowTakesAWindowMoreQueuedAndTheWireCarriesNoMoreThanTheWindow) {
  Fixture f(Then::kHoldAll);
  ASSERT_TRUE(f.SubmitEach(kHanded));
  f.client.WriteQueued();  // the end of the caller's run: what the window has room for goes
  ASSERT_TRUE(WaitFor([&] { return f.gw.CountOf(CMPP_SUBMIT) >= kInFlight; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.gw.CountOf(CMPP_SUBMIT), kInFlight) << "no more than the window unanswered on the wire";
  EXPECT_EQ(f.link->Queued(), static_cast<size_t>(CMPPConnection::kQueueDepth));
  int extraResult = -1;
  std::thread extra([&] {
    SubmitRecord r = Numbered(kHanded + 1);
    extraResult = f.client.Submit(r);
  });
  EXPECT_TRUE(WaitFor([&] { return f.client.Usable().Waiters() == 1; })) << "the next one waits for room";
  f.go = 1;
  extra.join();
  EXPECT_EQ(extraResult, 0);
  ASSERT_TRUE(WaitFor([&] { return f.Answers() == kHanded + 1; }));
  EXPECT_EQ(f.Read(), f.OneTo(kHanded + 1)) << "each written once";
  EXPECT_EQ(f.client.submitOk.load(), static_cast<int>(kHanded + 1));
  EXPECT_EQ(f.client.submitFail.load(), 0);
  EXPECT_LE(f.mostUnansweredBeforeAWrite.load(), CMPPConnection::kWindow) << "never written past the window";
  EXPECT_EQ(f.link->Queued(), 0u);
  EXPECT_EQ(f.link->Reserved(), 0);
}

TEST(QueuedSubmit, AReleaseRefillsTheWindowFromTheQueueAsAnswersCome) {
  Fixture f(Then::kHoldAll);
  ASSERT_TRUE(f.SubmitEach(kHanded));
  f.client.WriteQueued();  // the end of the caller's run: what the window has room for goes
  ASSERT_TRUE(WaitFor([&] { return f.gw.CountOf(CMPP_SUBMIT) >= kInFlight; }));
  std::thread release([&] { f.client.Release(); });
  // Answers only once the release holds the links, so the queue is left to it.
  EXPECT_TRUE(WaitFor([&] { return f.link->DeliversHeld(); }));
  f.go = 1;
  release.join();
  EXPECT_EQ(f.Read(), f.OneTo(kHanded)) << "every queued one written once, none dropped";
  EXPECT_EQ(f.Answers(), kHanded) << "and its answer awaited";
  EXPECT_LE(f.mostUnansweredBeforeAWrite.load(), CMPPConnection::kWindow) << "never written past the window";
  EXPECT_EQ(f.client.submitOk.load(), static_cast<int>(kHanded));
  EXPECT_EQ(f.client.submitFail.load(), 0);
}

TEST(QueuedSubmit, WhatTheWindowHadNoRoomForByTheReleasesEndIsReportedUnsent) {
  Fixture f(Then::kNeverAnswer);
  ASSERT_TRUE(f.SubmitEach(kHanded));
  f.client.WriteQueued();  // the end of the caller's run: what the window has room for goes
  ASSERT_TRUE(WaitFor([&] { return f.gw.CountOf(CMPP_SUBMIT) >= kInFlight; }));
  f.client.Release();  // waits one socket time-out for answers that never come
  EXPECT_EQ(f.Read(), f.OneTo(kInFlight)) << "the window's written once, the queued never";
  EXPECT_EQ(f.client.submitOk.load(), static_cast<int>(kInFlight));
  EXPECT_EQ(f.client.submitFail.load(), CMPPConnection::kQueueDepth) << "each queued one reported once";
  EXPECT_EQ(f.client.lastSubmitError.load(), CMPPConnection::kErrNoLogin);
  EXPECT_EQ(f.client.LinesContaining("16 queued submits not sent"), 1u);
}

}  // namespace
}  // namespace relay
