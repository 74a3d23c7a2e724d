// The hand-offs of a submit: the submitting thread writes it itself while
// the link can take it at once, and leaves it queued on the link as soon as
// the link could keep it waiting (a gateway that stops reading fills the
// socket), for the receive thread to write once answers come again; the
// answers one read brings go to the pool together, in their order.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/tests/HoldWorkers.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::HoldWorkers;
using test::ScriptedGateway;
using test::WaitFor;

// Notes on which thread each submit was written.
class ThreadClient : public test::TestClient {
 public:
  int OnSubmit(CMPPConnection* c, const SubmitRecord& r) override {
    if (std::this_thread::get_id() == submitter) ++onSubmitter;
    return TestClient::OnSubmit(c, r);
  }
  std::thread::id submitter = std::this_thread::get_id();
  std::atomic<int> onSubmitter{0};
};

// A submit of about 1000 bytes: twenty destinations and 140 bytes of 四.
SubmitRecord WideSubmit(uint32_t id) {
  SubmitRecord r = test::OneSubmit(id);
  r.DestUsr_tl = 20;
  for (int i = 0; i < 20; ++i) std::snprintf(r.Dest_terminal_Id + 32 * i, 32, "1380013%04d", i);
  r.Msg_Fmt = 8;
  r.Msg_Length = 140;
  for (int i = 0; i < 140; i += 2) {
    r.Msg_Content[i] = 0x56;  // 四 in UTF-16BE
    r.Msg_Content[i + 1] = 0xDB;
  }
  return r;
}

TEST(SubmitHere, AStalledGatewayNeverHoldsTheSubmittingThread) {
  // The gateway, with a small receive buffer, logs the link in and reads
  // nothing until the test lets it; then it answers everything.
  std::atomic<bool> readAgain{false};
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int) {
    test::PeerPdu login = g.Next(s);
    if (login.result != 0) return;
    g.Record(login, 0);
    g.AnswerConnect(s, login.seq, 0);
    while (!readAgain && !g.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint8_t n = 0;
    while (!g.Stopping()) {
      test::PeerPdu pdu = g.Next(s, 1);
      if (pdu.result != 0) continue;
      g.Record(pdu, 0);
      if (pdu.command == CMPP_TERMINATE) return;
      if (pdu.command == CMPP_SUBMIT) {
        test::Bytes id(8, 0);
        id[7] = ++n;
        test::SendBytes(s, test::Pdu(CMPP_SUBMIT_RESP, pdu.seq, test::SubmitRespBody(true, id, 0)));
      }
    }
  });
  gw.SetReceiveBuffer(2048);
  ThreadClient client;
  HoldWorkers hold;
  struct ReleaseFirst {  // whatever fails: the workers let go, the client released while whole
    ThreadClient& c;
    HoldWorkers& hold;
    std::atomic<bool>& readAgain;
    ~ReleaseFirst() {
      readAgain = true;
      hold.open = true;
      c.Release();
    }
  } releaseFirst{client, hold, readAgain};
  client.StartThreadPool(1);
  CMPPConnection* c = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "901234", "pw", "ICP",
                                              CMPPConnection::kMtOnly, 0, 10, 1800);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(hold.HoldAll(client.Pool()));
  // The smallest send buffer the kernel allows, so that the gateway's
  // silence fills it within one window.
  int smallest = 1;
  ::setsockopt(static_cast<int>(c->SocketHandle()), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);

  // A whole window: with every worker held, no worker writes any of them;
  // each submit that returns was written by this thread or waits queued.
  constexpr int kSubmits = CMPPConnection::kWindow + 1;
  for (uint32_t i = 1; i <= kSubmits; ++i) {
    SubmitRecord r = WideSubmit(i);
    ASSERT_EQ(client.Submit(r), 0) << "submit " << i;
  }
  const int here = client.onSubmitter.load();
  EXPECT_GE(here, 1) << "a free link is written to by the submitting thread";
  EXPECT_LT(here, kSubmits) << "a link whose gateway stopped reading keeps the rest queued";
  EXPECT_GT(c->Queued(), 0u);

  readAgain = true;
  hold.open = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() == static_cast<size_t>(kSubmits);
  }));
  EXPECT_EQ(gw.CountOf(CMPP_SUBMIT), static_cast<size_t>(kSubmits)) << "each written once";
  EXPECT_EQ(client.submitOk.load(), kSubmits);
  EXPECT_EQ(client.submitFail.load(), 0);
}

// Notes the pool thread of each answer, in the order the hooks see them.
class AnswerThreadClient : public test::TestClient {
 public:
  void OnSubmitResp(CMPPConnection* c, const uint8_t msgId[8], uint32_t result, uint32_t seq) override {
    {
      std::lock_guard<std::mutex> g(threadsMutex);
      threads.push_back(std::this_thread::get_id());
    }
    TestClient::OnSubmitResp(c, msgId, result, seq);
  }
  std::mutex threadsMutex;
  std::vector<std::thread::id> threads;
};

TEST(SubmitHere, AnswersReadTogetherAreHandedOnOnceEachInTheirOrder) {
  // The gateway takes a window of submits and answers all of them in one
  // write, last first, so their order on the wire is not the submits' order.
  constexpr int kSubmits = CMPPConnection::kWindow;
  std::mutex sentMutex;  // the socket orders the write before the read, which the sanitizer cannot see
  std::vector<uint32_t> sentOrder;
  ScriptedGateway gw([&](ScriptedGateway& g, TCPSocket& s, int) {
    test::PeerPdu login = g.Next(s);
    if (login.result != 0) return;
    g.AnswerConnect(s, login.seq, 0);
    std::vector<uint32_t> seqs;
    while (seqs.size() < static_cast<size_t>(kSubmits) && !g.Stopping()) {
      test::PeerPdu pdu = g.Next(s, 1);
      if (pdu.result == 0 && pdu.command == CMPP_SUBMIT) seqs.push_back(pdu.seq);
    }
    test::Bytes all;
    for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
      test::Bytes id(8, 0);
      id[7] = static_cast<uint8_t>(*it);
      const test::Bytes one = test::Pdu(CMPP_SUBMIT_RESP, *it, test::SubmitRespBody(true, id, 0));
      all.insert(all.end(), one.begin(), one.end());
      std::lock_guard<std::mutex> g(sentMutex);
      sentOrder.push_back(*it);
    }
    test::SendBytes(s, all);
    g.Serve(s, 0);
  });
  AnswerThreadClient client;
  client.StartThreadPool(1);
  CMPPConnection* c = client.CreateConnection("127.0.0.1", gw.Port(), 0x30, "901234", "pw", "ICP",
                                              CMPPConnection::kMtOnly, 0, 10, 1800);
  ASSERT_NE(c, nullptr);
  struct ReleaseFirst {  // while the derived client is whole, whatever fails
    AnswerThreadClient& c;
    ~ReleaseFirst() { c.Release(); }
  } releaseFirst{client};
  for (uint32_t i = 1; i <= kSubmits; ++i) {
    SubmitRecord r = test::OneSubmit(i);
    ASSERT_EQ(client.Submit(r), 0);
  }
  client.WriteQueued();  // the end of the caller's run: the last ones, fewer than a batch, go now
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(client.mutex);
    return client.answers.size() >= static_cast<size_t>(kSubmits);
  }));
  // The worker that ran the answers is done: a repeated hand-off would have shown.
  ASSERT_TRUE(WaitFor([&] { return client.Pool().BusyCount() == 0; }));
  std::vector<uint32_t> seen;
  {
    std::lock_guard<std::mutex> g(client.mutex);
    for (const auto& a : client.answers) seen.push_back(a.seq);
  }
  {
    std::lock_guard<std::mutex> g(sentMutex);
    EXPECT_EQ(seen, sentOrder) << "each answer once, in the order read";
  }
  EXPECT_EQ(c->Unanswered(), 0);
  std::lock_guard<std::mutex> g(client.threadsMutex);
  ASSERT_EQ(client.threads.size(), static_cast<size_t>(kSubmits));
  EXPECT_EQ(std::count(client.threads.begin(), client.threads.end(), client.threads.front()), kSubmits)
      << "one read, one hand-off: every answer on the same worker";
}

}  // namespace
}  // namespace relay
