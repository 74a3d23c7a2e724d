// Release of the engine while its threads wait: a pool worker stuck behind a
// relogin to a gateway that never answers CMPP_CONNECT, and a Submit that
// waits for a free connection. Neither may outlive the release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CMPPWorkItem.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestClient.h"

namespace relay {
namespace {

using test::ScriptedGateway;
using test::WaitFor;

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

}  // namespace
}  // namespace relay
