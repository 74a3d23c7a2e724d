// Nothing acknowledged or accepted is lost or sent twice when the database
// stops or dies in the middle of a batch, or the service itself is killed:
// every MT row ends once in SubmitLog or still waits in Submit, no MT reaches
// the gateway twice, and every MO and status report the service acknowledged
// is stored exactly once. Counted with plain SQL and the gateway's log.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/PrivateMariaDb.h"

namespace e2e {
namespace {

// What the service acknowledged with result 0, by the Msg_Id stored for it:
// MOs by their own Msg_Id, reports by the Msg_Id they report on.
struct Acknowledged {
  std::set<std::string> mos, reports;
};
Acknowledged AcknowledgedByTheService(const GatewayProcess& gw) {
  std::set<std::string> acked;
  for (const GwEvent& e : gw.Events("DELIVER_RESP"))
    if (e["result"] == "0") acked.insert(e["msgid"]);
  Acknowledged a;
  for (const GwEvent& e : gw.Events("MO_SENT"))
    if (acked.count(e["msgid"])) a.mos.insert(e["msgid"]);
  for (const GwEvent& e : gw.Events("REPORT_SENT"))
    if (acked.count(e["deliver_msgid"])) a.reports.insert(e["msgid"]);
  return a;
}

std::map<std::string, int> CountBy(ProviderDb& db, const std::string& sql) {
  std::map<std::string, int> n;
  for (const Row& r : db.Rows(sql)) ++n[r.begin()->second];
  return n;
}

class E2eDurability : public E2eTest {
 protected:
  void Configure() {
    ConfigureRelay();
    if (mdb_) relay_->SetDatabase(mdb_->Dsn(), mdb_->User(), mdb_->Password());
    relay_->SetNumber("WorkThreads", 16);
    relay_->SetNumber("MTSpeedLimit", 200);
  }

  // MOs at about `perSecond` while the test runs.
  void StartMos(int perSecond, const std::string& prefix) {
    sending_ = true;
    sender_ = std::thread([this, perSecond, prefix] {
      for (int n = 0; sending_; ++n) {
        char src[32];
        std::snprintf(src, sizeof src, "%s%06d", prefix.c_str(), n);
        gateway_.Command(std::string("mo ") + src + " 1065888 SVC 0 " + Hex("durable mo " + std::to_string(n)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / perSecond));
      }
    });
  }
  void StopMos() {
    sending_ = false;
    if (sender_.joinable()) sender_.join();
  }
  void TearDown() override {
    StopMos();
    E2eTest::TearDown();
  }

  // Every row once in SubmitLog or waiting, nothing twice at the gateway,
  // every acknowledged MO and report stored once; the figures are printed.
  // A kill can fall between the database's commit of a record and the
  // journal's note of it: that record is stored again at the restart. At
  // most one per database call in flight, so `inFlight` bounds the repeats.
  void ExpectNothingLostOrDoubled(const std::map<long, std::string>& rows, const char* what, int inFlight = 0) {
    ASSERT_TRUE(WaitSettled(Db(), gateway_, kLongWait)) << Classify(Db(), rows, gateway_).Describe();
    const Acknowledged acked = AcknowledgedByTheService(gateway_);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Db().Scalar("SELECT COUNT(DISTINCT MsgId) FROM DeliverLog") >= long(acked.mos.size()) &&
                 Db().Scalar("SELECT COUNT(DISTINCT MsgId) FROM StatusReportLog") >= long(acked.reports.size());
        },
        kLongWait, 500ms))
        << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " MOs and "
        << Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") << " reports stored";
    const BatchOutcome o = Classify(Db(), rows, gateway_);
    const auto mos = CountBy(Db(), "SELECT MsgId FROM DeliverLog");
    const auto reports = CountBy(Db(), "SELECT MsgId FROM StatusReportLog");
    int moLost = 0, moTwice = 0, reportLost = 0, reportTwice = 0;
    for (const std::string& id : acked.mos) moLost += mos.count(id) ? 0 : 1;
    for (const auto& [id, n] : mos) moTwice += n > 1;
    for (const std::string& id : acked.reports) reportLost += reports.count(id) ? 0 : 1;
    for (const auto& [id, n] : reports) reportTwice += n > 1;
    const long lost16007 = Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitResult = 16007");
    const long never16008 = Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitResult = 16008");
    std::printf("[ e2e ] %s: %s; %ld answer lost (16007), %ld never sent (16008); MOs %zu acknowledged, %d lost, %d "
                "twice; reports %zu acknowledged, %d lost, %d twice\n",
                what, o.Describe().c_str(), lost16007, never16008, acked.mos.size(), moLost, moTwice,
                acked.reports.size(), reportLost, reportTwice);
    RecordProperty("outcome", o.Describe());
    EXPECT_EQ(o.lost + o.answerLost + o.neverSent, 0) << o.Describe();
    EXPECT_EQ(o.waiting, 0) << o.Describe();
    EXPECT_EQ(o.sentTwice, 0) << o.Describe();
    EXPECT_EQ(moLost, 0);
    EXPECT_EQ(reportLost, 0);
    // Each row's outcome once (one per segment; these rows have one).
    const long outcomesTwice = Db().Scalar("SELECT COUNT(*) FROM SubmitLog") -
                               Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog");
    std::printf("[ e2e ] %s: %ld outcomes, %d MOs, %d reports stored twice (at most %d)\n", what, outcomesTwice,
                moTwice, reportTwice, inFlight);
    EXPECT_LE(outcomesTwice + moTwice + reportTwice, inFlight);
    // Outcomes the journal made up stand only for rows the gateway never answered.
    for (const Row& r : Db().Rows("SELECT SubmitID, SubmitResult FROM SubmitLog WHERE SubmitResult = 16008")) {
      const std::string& mobile = rows.at(std::atol(r.at("SubmitID").c_str()));
      for (const GwEvent& e : gateway_.Events("SUBMIT"))
        EXPECT_NE(e.List("dests").at(0), mobile) << "row " << r.at("SubmitID") << " was sent yet logged 16008";
    }
  }

  std::atomic<bool> sending_{false};
  std::thread sender_;
};

struct OutageCase {
  const char* name;
  bool kill;
  int inFlight;  // calls a dying server may commit without answering
};

class E2eDatabaseOutage : public E2eDurability, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(E2eDatabaseOutage, MidBatchWithMosAndReportsArriving) {
  UsePrivateServer();
  ASSERT_TRUE(StartGateway());
  Configure();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto rows = AddBatch(Db(), 800, "13933");
  StartMos(20, "13701");
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 150, kLongWait));
  std::string error;
  ASSERT_TRUE(GetParam().kill ? mdb_->Kill(&error) : mdb_->Stop(&error)) << error;
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(mdb_->Restart(&error)) << error;
  db_->Reopen();
  std::this_thread::sleep_for(3s);
  StopMos();
  ExpectNothingLostOrDoubled(rows, GetParam().name, GetParam().inFlight);
  EXPECT_GE(relay_->CountLog("记录等待重试"), 1) << "the outage went unnoticed";
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Ways, E2eDatabaseOutage,
                         ::testing::Values(OutageCase{"database stopped", false, 0},
                                           OutageCase{"database killed", true, 16}),
                         [](const auto& info) { return info.param.kill ? "Killed" : "Stopped"; });

TEST_F(E2eDurability, ServiceKilledMidBatchAndStartedAgain) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  Configure();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto rows = AddBatch(Db(), 600, "13944");
  StartMos(20, "13702");
  // Inside the first poll of 200 rows, not in the pause after it, where a
  // quick relay may already have stored everything it started.
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 120, kLongWait));
  // The gateway frozen, nothing the relay writes is answered any more: the
  // kill comes once submits written outnumber answers read, and stay so, so
  // it finds submits open however quick the machine is. (The MOs end first:
  // a frozen gateway would stop reading their commands.)
  StopMos();
  ASSERT_TRUE(gateway_.Pause());
  uint32_t lastWritten = 0;
  const bool open = WaitUntil(
      [&] {
        const uint32_t answered =
            relay_->Status(relay::kStatResponseOK) + relay_->Status(relay::kStatResponseFailed);
        const uint32_t written = relay_->Status(relay::kStatSubmitSent);
        const bool settled = written == lastWritten;
        lastWritten = written;
        return settled && written > answered;
      },
      kLongWait, 200ms);
  relay_->Kill();
  ASSERT_TRUE(gateway_.Resume());
  ASSERT_TRUE(open) << "no submit was open at the kill";
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait)) << "the journal was not replayed";
  ExpectNothingLostOrDoubled(rows, "service killed mid-batch", 16);
  // The replay met what the kill left open: those rows end as answer lost.
  EXPECT_GE(Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitResult = 16007"), 1) << relay_->Log();
  EXPECT_TRUE(StopRelayInOrder());
}

TEST_F(E2eDurability, ServiceKilledDuringAnMoBurst) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  Configure();
  relay_->SetNumber("WorkThreads", 4);  // a queue builds up in the pool
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto rows = AddBatch(Db(), 200, "13955");
  for (int n = 0; n < 500; ++n) {
    char src[32];
    std::snprintf(src, sizeof src, "13703%06d", n);
    gateway_.Command(std::string("mo ") + src + " 1065888 SVC 0 " + Hex("burst mo " + std::to_string(n)));
  }
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 250, kLongWait));
  relay_->Kill();
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait)) << "the journal was not replayed";
  ExpectNothingLostOrDoubled(rows, "service killed during an MO burst", 4);
  EXPECT_TRUE(StopRelayInOrder());
}

}  // namespace
}  // namespace e2e
