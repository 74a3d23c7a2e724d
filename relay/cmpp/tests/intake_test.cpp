// What the connection does with MOs its owner cannot keep: an MO the owner
// refuses is neither answered nor handed on, and while the owner's backlog is
// past its bound the receive thread reads nothing, until it is down to half.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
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

// Refuses the first `refuse` records it is asked to keep; reports `waiting`
// records kept elsewhere.
class KeepingClient : public test::TestClient {
 public:
  uint64_t OnDeliverRead(CMPPConnection*, const DeliverRecord&) override {
    return refuse.fetch_sub(1) > 0 ? kNotTaken : 0;
  }
  size_t WaitingElsewhere() override { return waiting.load(); }
  std::atomic<int> refuse{0};
  std::atomic<size_t> waiting{0};
};

std::unique_ptr<CMPPConnection> Make(test::TestClient& client, ScriptedGateway& gw) {
  auto c = std::make_unique<CMPPConnection>(&client, "CMPP3TOKEN:20250101000000000", "127.0.0.1", gw.Port(), 0x30,
                                            "901234", "secret", "ICP01", 2, 0, 25, 1800, false);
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

}  // namespace
}  // namespace relay
