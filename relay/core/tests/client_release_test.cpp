// The relay client's release with answers read and queued in the pool: each
// answered submit keeps the gateway's answer as its one outcome, none is
// recorded as lost. The outcomes are read back from the journal, where they
// wait while the database is away.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "relay/cmpp/tests/HoldWorkers.h"
#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/cmpp/tests/TestPeer.h"
#include "relay/core/MyCMPPClient.h"
#include "relay/core/tests/JournalService.h"
#include "relay/core/tests/OneLinkSettings.h"

namespace relay {
namespace {

using test::HoldWorkers;
using test::ScriptedGateway;
using test::WaitFor;

using test::JournalService;

TEST(ClientRelease, AnswersQueuedInThePoolAreRecordedNotLost) {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrel-release-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/mobrelay.journal";
  ScriptedGateway gw{[](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i, true); }};
  {
    JournalService service(path);
    MyCMPPClient client(&service);
    RelaySettings s = test::OneLinkSettings(gw.Port(), 1);
    ASSERT_EQ(client.Initialise(s), 1);
    CMPPConnection* c = client.FindConnection();
    ASSERT_NE(c, nullptr);
    c->ReleaseSlot();

    HoldWorkers gate;
    ASSERT_TRUE(gate.HoldAll(client.Pool()));
    // Seventeen written and answered at once; the answers wait behind the gate.
    for (uint32_t id = 1; id <= 17; ++id) {
      SubmitRecord r = test::OneSubmit(id);
      ASSERT_EQ(c->Submit(r), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return gw.CountOf(CMPP_SUBMIT) == 17 && c->Unanswered() == 0; }));
    EXPECT_EQ(client.PendingCount(), 17u);

    std::thread releasing([&] { client.Release(); });
    ASSERT_TRUE(WaitFor([&] { return !client.IsStarted(); }));  // the release has begun
    gate.open = true;
    releasing.join();
    EXPECT_EQ(client.PendingCount(), 0u);
  }

  Journal reader;
  ASSERT_TRUE(reader.Open(path));
  std::map<uint32_t, uint32_t> outcome;  // SubmitID -> result
  int sentOpen = 0;
  for (const Journal::Entry& e : reader.Leftover()) {
    uint32_t id = 0, result = 0;
    std::string msgId;
    if (e.kind == Journal::kSent) ++sentOpen;
    if (e.kind == Journal::kOutcome && ParseOutcome(e.payload, id, msgId, result)) {
      EXPECT_TRUE(outcome.emplace(id, result).second) << "two outcomes for " << id;
    }
  }
  EXPECT_EQ(sentOpen, 0);
  ASSERT_EQ(outcome.size(), 17u);
  for (const auto& [id, result] : outcome) EXPECT_EQ(result, 0u) << "SubmitID " << id;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay
