// The edges of the service's life under traffic: a start while the database
// is down, a stop and a re-initialisation in the middle of a batch while MOs
// arrive, and a link that drops again and again. Nothing the service
// acknowledged may be lost, no row may get two outcomes, and no submit the
// gateway answered may be recorded as "answer lost" (16007). Counted with
// plain SQL and the test gateway's log.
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

class E2eEdges : public E2eTest {
 protected:
  void Configure() {
    ConfigureRelay();
    if (mdb_) relay_->SetDatabase(mdb_->Dsn(), mdb_->User(), mdb_->Password());
    relay_->SetNumber("WorkThreads", 8);  // a queue builds up in the pool
    relay_->SetNumber("MTSpeedLimit", 300);
  }
  void TearDown() override {
    EndFlood();
    E2eTest::TearDown();
  }
  // One MO of 四 进 付 and a character outside the BMP: the text must arrive whole.
  void SendMo(const std::string& prefix, int n) {
    char src[32], digit[8];
    std::snprintf(src, sizeof src, "%s%06d", prefix.c_str(), n);
    std::snprintf(digit, sizeof digit, "%04X", 0x30 + n % 10);
    gateway_.Command(std::string("mo ") + src + " 1065888 SVC 8 56DB8FDB4ED8D83DDE00" + digit);
  }
  void MoBurst(int count, const std::string& prefix) {
    for (int n = 0; n < count; ++n) SendMo(prefix, n);
  }
  // About 200 MOs a second, until EndFlood: a rate a sanitizer build keeps
  // up with, so the pool does not stay too busy to poll.
  void StartFlood(const std::string& prefix) {
    flooding_ = true;
    flood_ = std::thread([this, prefix] {
      for (int n = 0; flooding_; ++n) {
        SendMo(prefix, n);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void EndFlood() {
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
  }

  // What the service acknowledged with Result 0 and the database lacks: MOs
  // (DeliverLog) by their own Msg_Id, reports (StatusReportLog) by the one
  // they report on.
  std::set<std::string> AcknowledgedNotStored() {
    std::set<std::string> acked, stored, missing;
    for (const GwEvent& e : gateway_.Events("DELIVER_RESP"))
      if (e["result"] == "0") acked.insert(e["msgid"]);
    for (const Row& r : Db().Rows("SELECT MsgId FROM DeliverLog")) stored.insert("mo " + r.at("MsgId"));
    for (const Row& r : Db().Rows("SELECT MsgId FROM StatusReportLog")) stored.insert("report " + r.at("MsgId"));
    for (const GwEvent& e : gateway_.Events("MO_SENT"))
      if (acked.count(e["msgid"]) && !stored.count("mo " + e["msgid"])) missing.insert("mo " + e["msgid"]);
    for (const GwEvent& e : gateway_.Events("REPORT_SENT"))
      if (acked.count(e["deliver_msgid"]) && !stored.count("report " + e["msgid"]))
        missing.insert("report " + e["msgid"]);
    return missing;
  }
  long OutcomesTwice() {
    return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") - Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog");
  }
  // Rows recorded as "answer lost" although the gateway read and answered them.
  int AnsweredButLost(const std::map<long, std::string>& rows) {
    std::set<std::string> answered;
    for (const GwEvent& e : gateway_.Events("SUBMIT"))
      if (e["result"] == "0") answered.insert(e.List("dests").at(0));
    int n = 0;
    for (const Row& r : Db().Rows("SELECT SubmitID FROM SubmitLog WHERE SubmitResult = 16007"))
      n += answered.count(rows.at(std::atol(r.at("SubmitID").c_str()))) ? 1 : 0;
    return n;
  }
  void Report(const char* what, const std::map<long, std::string>& rows) {
    const BatchOutcome o = Classify(Db(), rows, gateway_);
    std::printf("[ e2e ] %s: %s; %ld answer lost (16007); %zu MOs and reports acknowledged, %zu not stored; %ld "
                "outcomes twice\n",
                what, o.Describe().c_str(), Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitResult = 16007"),
                gateway_.Count("DELIVER_RESP"), AcknowledgedNotStored().size(), OutcomesTwice());
    RecordProperty("outcome", o.Describe());
  }
  // Every acknowledged MO in DeliverLog, waiting as long as the stores may take.
  ::testing::AssertionResult EveryAcknowledgedMoStored(std::chrono::milliseconds timeout = kLongWait) {
    if (WaitUntil([&] { return AcknowledgedNotStored().empty(); }, timeout, 500ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << AcknowledgedNotStored().size() << " acknowledged MOs and reports not stored";
  }

  std::atomic<bool> flooding_{false};
  std::thread flood_;
};

// The database is down when the service starts and comes back 10 s later:
// the service keeps trying, then replays, polls and logs in without a restart.
TEST_F(E2eEdges, DatabaseDownAtStartAndBackTenSecondsLater) {
  UsePrivateServer();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 300, "13977");
  Configure();
  std::string error;
  ASSERT_TRUE(mdb_->Stop(&error)) << error;
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(relay_->WaitLog("严重：数据库连接失败，每 ", 1, kLongWait)) << Tail(relay_->Log(), 30);
  EXPECT_NE(relay_->Log().find("DataSource（数据源=" + mdb_->Dsn()), std::string::npos) << "the setting is named";
  EXPECT_EQ(relay_->Status(relay::kStatQueryConnection), 0u);
  EXPECT_EQ(gateway_.Count("LOGIN"), 0u) << "no gateway login without the database";
  std::this_thread::sleep_for(10s);  // the outage the scenario is about
  ASSERT_TRUE(mdb_->Restart(&error)) << error;
  db_->Reopen();

  ASSERT_TRUE(WaitLogin()) << Tail(relay_->Log(), 30);
  EXPECT_TRUE(relay_->WaitLog("信息：数据库连接成功，已重试"));
  MoBurst(200, "13704");
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 200, kLongWait));
  EXPECT_TRUE(EveryAcknowledgedMoStored());
  Report("database down at start", rows);
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, o.rows) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(OutcomesTwice(), 0);
  EXPECT_EQ(relay_->Status(relay::kStatQueryConnection), 1u);
  EXPECT_EQ(relay_->CountLog("Service mobrelay Started"), 1) << "no restart";
  // The retry is quiet: the open's error lines come with the start's three
  // attempts and then once a minute, not at every try.
  EXPECT_LE(relay_->CountLog("严重：连接数据库失败，重试中"), 3);
  EXPECT_TRUE(StopRelayInOrder());
}

struct LifeCase {
  const char* name;
  int signal;
};

class E2eStopInABurst : public E2eEdges, public ::testing::WithParamInterface<LifeCase> {};

// A stop or a re-initialisation while submits and answers are in the pool
// and MOs keep arriving through the release: what the gateway answered is
// recorded with its answer, and every MO acknowledged is stored, without a
// restart.
TEST_P(E2eStopInABurst, NothingAnsweredIsLostAndEveryAcknowledgedMoStored) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  Configure();
  relay_->SetNumber("MTSpeedLimit", 100);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto rows = AddBatch(Db(), 600, "13988");
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 150, kLongWait));
  // From here the gateway holds its answers: at most a window more goes out
  // (the 450 rows left take 4.5 s at the paced rate), and the batch waits,
  // however slow the machine, so the signal falls inside it.
  gateway_.Command("hold on");
  ASSERT_TRUE(gateway_.WaitCount("HOLD", 1));
  StartFlood("13705");
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 250, kLongWait));
  const size_t submitsBefore = gateway_.Count("SUBMIT");
  // The held answers go out once the service has begun to stop, well before
  // its wait for them (after the 4 s settle) could end.
  const char* stopLine = GetParam().signal == SIGTERM ? "信息：网关服务停止中..." : "信息：网关服务重新启动......";
  std::thread answers([&] {
    relay_->WaitLog(stopLine, 1, kLongWait);
    gateway_.Command("hold off");
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{answers};
  if (GetParam().signal == SIGTERM) {
    ASSERT_TRUE(StopRelayInOrder(60s));
    EndFlood();
    // The stop came inside the batch: rows were left waiting.
    EXPECT_GT(Db().Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0"), 0);
    EXPECT_TRUE(EveryAcknowledgedMoStored(5s)) << "stored before the process ended";
  } else {
    ASSERT_TRUE(relay_->Signal(SIGHUP));
    ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restarted", 1, kLongWait)) << Tail(relay_->Log(), 30);
    ASSERT_TRUE(WaitLogin(2));
    EndFlood();
    ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();
    EXPECT_TRUE(EveryAcknowledgedMoStored());
  }
  Report(GetParam().name, rows);
  EXPECT_LT(submitsBefore, rows.size()) << "the batch was under way, not done";
  EXPECT_TRUE(gateway_.WaitCount("HOLD", 2)) << "the held answers were let go";
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.lost + o.answerLost + o.neverSent, 0) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(AnsweredButLost(rows), 0);
  EXPECT_EQ(OutcomesTwice(), 0);
  if (GetParam().signal == SIGHUP) {
    EXPECT_EQ(o.loggedOk, o.rows) << o.Describe();
    EXPECT_TRUE(StopRelayInOrder());
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eStopInABurst,
                         ::testing::Values(LifeCase{"SIGTERM in a batch and an MO burst", SIGTERM},
                                           LifeCase{"SIGHUP in a batch and an MO burst", SIGHUP}),
                         [](const auto& info) { return info.param.signal == SIGTERM ? "Stop" : "Reinitialise"; });

// The gateway drops the link every 50 submits: each row ends in one outcome.
TEST_F(E2eEdges, LinkDropsEveryFiftySubmitsGiveNoRowTwoOutcomes) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 600, "13999");
  Configure();
  relay_->SetNumber("MTSpeedLimit", 1000);
  relay_->SetNumber("WorkThreads", 16);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  size_t drops = 0;
  for (size_t at = 50; at < rows.size() - 50; at += 50) {
    if (!gateway_.WaitCount("SUBMIT", at, kLongWait)) break;
    gateway_.Command("drop");
    ASSERT_TRUE(gateway_.WaitCount("DROP", ++drops));
    ASSERT_TRUE(WaitLogin(drops + 1));
  }
  EXPECT_GE(drops, 8u) << "the link was dropped again and again";
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();
  Report("a drop every 50 submits", rows);
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.lost + o.waiting + o.answerLost + o.neverSent, 0) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(OutcomesTwice(), 0);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), long(rows.size()));
  EXPECT_TRUE(StopRelayInOrder());
}

}  // namespace
}  // namespace e2e
