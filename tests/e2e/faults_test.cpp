// Faults under traffic: the gateway drops the link in the middle of a batch,
// the database stops and starts again while MOs flow, a stored form
// re-initialises the service, and SIGTERM stops it. In each, every row and
// every MO must end up somewhere the provider can see.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"
#include "tests/e2e/PrivateMariaDb.h"

namespace e2e {
namespace {

class E2eFaults : public E2eTest {};

TEST_F(E2eFaults, LinkDroppedInTheMiddleOfABatchLosesNoRow) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 200, "13911");
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 50);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());

  // The link drops and the first logins after it are refused, so the MT
  // thread waits for a connection while rows are in hand.
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 60, kLongWait));
  gateway_.Command("refuse on");
  gateway_.Command("drop");
  ASSERT_TRUE(gateway_.WaitCount("DROP", 1));
  ASSERT_TRUE(gateway_.WaitEvent("LOGIN", [](const GwEvent& e) { return e["status"] != "0"; }))
      << "the connection tries to log in again";
  gateway_.Command("refuse off");
  ASSERT_TRUE(WaitLogin(2)) << "the connection logs in again once the gateway accepts";
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();

  const BatchOutcome o = Classify(Db(), rows, gateway_);
  std::printf("[ e2e ] link drop: %s\n", o.Describe().c_str());
  RecordProperty("outcome", o.Describe());
  EXPECT_EQ(o.lost, 0) << o.Describe();
  EXPECT_EQ(o.waiting, 0) << o.Describe();
  EXPECT_TRUE(NoRowDroppedUnsent(o, *relay_, gateway_));
  EXPECT_GT(o.loggedOk, 100) << o.Describe();
  // A row whose answer the drop took is recorded as failed at the new login.
  EXPECT_EQ(o.answerLost + o.neverSent, 0) << o.Describe() << "; SubmitIDs " << Ids(o.answerLostIds) << " / "
                                           << Ids(o.neverSentIds);
  EXPECT_TRUE(StopRelayInOrder());
}

// The link drops again and again under load. Every answer the relay read is
// recorded with the gateway's Msg_Id, whatever login a submit went out on;
// only submits whose answers went down with a link end as "answer lost".
TEST_F(E2eFaults, RepeatedDropsUnderLoadKeepEveryAnswerRead) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 600, "13922");
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 1000);
  relay_->SetNumber("WorkThreads", 16);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  for (size_t drop = 1; drop <= 5; ++drop) {
    ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 90 * drop, kLongWait));
    gateway_.Command("drop");
    ASSERT_TRUE(gateway_.WaitCount("DROP", drop));
    ASSERT_TRUE(WaitLogin(drop + 1));
  }
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();

  const BatchOutcome o = Classify(Db(), rows, gateway_);
  const long answerLost = Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog WHERE SubmitResult = 16007");
  std::printf("[ e2e ] five drops: %s; %ld recorded as answer lost (16007)\n", o.Describe().c_str(), answerLost);
  RecordProperty("outcome", o.Describe());
  EXPECT_EQ(o.lost + o.waiting + o.answerLost + o.neverSent, 0) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  // Each answer read was matched: as many rows logged ok as answers counted.
  EXPECT_EQ(long(relay_->Status(relay::kStatResponseOK)), long(o.loggedOk)) << o.Describe();
  std::set<std::string> given, logged;
  for (const GwEvent& e : gateway_.Events("SUBMIT")) given.insert(e["msgid"]);
  for (const Row& r : Db().Rows("SELECT MsgId FROM SubmitLog WHERE SubmitResult = 0")) {
    EXPECT_TRUE(given.count(r.at("MsgId"))) << r.at("MsgId");
    EXPECT_TRUE(logged.insert(r.at("MsgId")).second) << "Msg_Id logged twice: " << r.at("MsgId");
  }
  // Rows end in one outcome each: answered, or lost with the link.
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), long(rows.size()));
  EXPECT_TRUE(StopRelayInOrder());
}

TEST_F(E2eFaults, SigtermWhileTheMtThreadWaitsForAConnection) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 60, "13944");
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 10, kLongWait));
  // No connection can log in any more: the next row waits in the client.
  gateway_.Command("refuse on");
  gateway_.Command("drop");
  ASSERT_TRUE(gateway_.WaitEvent("LOGIN", [](const GwEvent& e) { return e["status"] != "0"; }));
  // The MT thread may be in its pacing or end-of-poll wait (up to 1 s); past
  // that it has taken the next row and waits in the client for a connection.
  std::this_thread::sleep_for(2500ms);

  // The stop ends the client's wait at once and then waits for the MT thread.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(StopRelayInOrder(45s));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("[ e2e ] stop while waiting for a connection took %lld s\n", static_cast<long long>(took.count()));
  RecordProperty("stop_seconds", static_cast<int>(took.count()));
  // The MT thread gave up its row and ended before the client was released.
  const std::string log = relay_->Log();
  const size_t gaveUp = log.find("failed to be sent!");
  EXPECT_NE(gaveUp, std::string::npos);
  EXPECT_LT(gaveUp, log.find("MyCMPPClient::Release() clear submitlist="));

  const BatchOutcome o = Classify(Db(), rows, gateway_);
  std::printf("[ e2e ] stop while waiting: %s\n", o.Describe().c_str());
  EXPECT_EQ(o.lost, 0) << o.Describe();
  EXPECT_TRUE(NoRowDroppedUnsent(o, *relay_, gateway_));
  EXPECT_GT(o.waiting, 0) << o.Describe();
}

// A gateway that refuses every submit (Result 8, flow control): each row is
// recorded once with that result, none as sent.
TEST_F(E2eFaults, GatewayRefusingEverySubmitRecordsItsResultForEachRow) {
  UseScratchDatabase();
  GatewayProcess::Options refusing;
  refusing.extraArgs = {"--submit-result", "8"};
  ASSERT_TRUE(StartGateway(refusing));
  const auto rows = AddBatch(Db(), 40, "13966");
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") >= long(rows.size()); },
                        kLongWait))
      << Classify(Db(), rows, gateway_).Describe();
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();

  std::map<long, int> outcomes;
  for (const Row& r : Db().Rows("SELECT SubmitID, SubmitResult, MsgId FROM SubmitLog")) {
    ++outcomes[std::atol(r.at("SubmitID").c_str())];
    EXPECT_EQ(r.at("SubmitResult"), "8") << "SubmitID " << r.at("SubmitID");
  }
  for (const auto& [id, mobile] : rows) EXPECT_EQ(outcomes[id], 1) << "SubmitID " << id << " (" << mobile << ")";
  EXPECT_EQ(outcomes.size(), rows.size());
  EXPECT_EQ(gateway_.Count("SUBMIT"), rows.size()) << "each row went out once";
  EXPECT_EQ(long(relay_->Status(relay::kStatResponseFailed)), long(rows.size()));
  EXPECT_EQ(long(relay_->Status(relay::kStatResponseOK)), 0);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0"), 0) << "none left to be sent again";
  EXPECT_TRUE(StopRelayInOrder());
}

TEST_F(E2eFaults, DatabaseStoppedAndStartedWhileMosFlow) {
  PrivateMariaDb mdb(Folder() + "/mariadb");
  std::string error;
  ASSERT_TRUE(mdb.Start(&error)) << error;
  // This process and the service both use the private server's DSN.
  setenv("ODBCINI", (Folder() + "/mariadb/odbc.ini").c_str(), 1);
  setenv("ODBCSYSINI", (Folder() + "/mariadb").c_str(), 1);
  relay_->AddEnv(mdb.OdbcIniEntry());
  relay_->AddEnv(mdb.OdbcSysIniEntry());
  db_ = std::make_unique<ProviderDb>(mdb.ConnectionString());

  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetDatabase(mdb.Dsn(), mdb.User(), mdb.Password());
  relay_->SetNumber("WorkThreads", 24);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());

  // MOs flow at about five a second for the whole test.
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (sending) {
      const int n = sent.load();
      char src[32];
      std::snprintf(src, sizeof src, "137%08d", n);
      gateway_.Command(std::string("mo ") + src + " 1065888 SVCDB 0 " + Hex("db restart mo " + std::to_string(n)));
      sent = n + 1;
      std::this_thread::sleep_for(200ms);
    }
  });
  JoinOnExit guard{sending, sender};

  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= 5; }));
  ASSERT_TRUE(mdb.Stop(&error)) << error;
  // Down until an MO has been tried three times; the polls show the database down.
  auto tries = [&](const GwEvent& e) { return relay_->CountLog("上行消息|" + e.Text("src_terminal") + "|" + e["msgid"]); };
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const GwEvent& e : gateway_.Events("MO_SENT"))
          if (tries(e) >= 3) return true;
        return false;
      },
      kLongWait, 200ms));
  EXPECT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatQueryConnection) == 0; }));
  ASSERT_TRUE(mdb.Restart(&error)) << error;
  EXPECT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatQueryConnection) == 1; }, kLongWait));
  const size_t sentBeforeRestart = gateway_.Count("MO_SENT");
  ASSERT_TRUE(gateway_.WaitCount("MO_SENT", sentBeforeRestart + 10));
  sending = false;
  sender.join();
  const size_t total = gateway_.Count("MO_SENT");

  // Every MO acknowledged during the outage waited and is stored, once.
  db_->Reopen();
  auto stored = [&] {
    std::map<std::string, int> ids;
    for (const Row& r : Db().Rows("SELECT MsgId FROM DeliverLog")) ++ids[r.at("MsgId")];
    return ids;
  };
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", total));
  ASSERT_TRUE(WaitUntil([&] { return stored().size() >= total; }, kLongWait, 500ms))
      << stored().size() << " of " << total << " MOs stored";
  const auto ids = stored();
  int missing = 0, twice = 0;
  for (const GwEvent& e : gateway_.Events("MO_SENT")) {
    if (!ids.count(e["msgid"])) {
      ++missing;
      ADD_FAILURE() << "MO " << e["msgid"] << " acknowledged and never stored";
    } else {
      twice += ids.at(e["msgid"]) > 1;
    }
  }
  std::printf("[ e2e ] database restart: %zu MOs sent, %zu stored, %d missing, %d stored twice\n", total, ids.size(),
              missing, twice);
  EXPECT_EQ(twice, 0);
  EXPECT_GE(relay_->CountLog("MOLog Failed, retry..."), 3) << "the outage went unnoticed";
  EXPECT_GE(relay_->CountLog("记录等待重试"), 1) << "MOs waited for the database";
  EXPECT_EQ(relay_->Status(relay::kStatMOConnection), 1u);
  for (const GwEvent& e : gateway_.Events("DELIVER_RESP")) EXPECT_EQ(e["result"], "0");

  // The MT side comes back too: rows added now are sent and their outcomes and reports recorded.
  std::map<long, std::string> after;
  for (int i = 0; i < 3; ++i) {
    const std::string mobile = "1390000777" + std::to_string(i);
    after[Db().AddSubmit(mobile, "after the restart " + std::to_string(i))] = mobile;
    ASSERT_TRUE(gateway_.WaitEvent("SUBMIT", [&](const GwEvent& s) { return s.List("dests")[0] == mobile; },
                                   nullptr, kLongWait));
  }
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  const BatchOutcome o = Classify(Db(), after, gateway_);
  EXPECT_EQ(o.loggedOk, 3) << o.Describe();
  ASSERT_TRUE(gateway_.WaitEvents("REPORT_SENT", [](const std::vector<GwEvent>& of) {
    return std::count_if(of.begin(), of.end(), [](const GwEvent& e) { return e["dest"].rfind("1390000777", 0) == 0; }) >= 3;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT COUNT(*) FROM StatusReportLog WHERE Mobile LIKE '1390000777%'") == 3;
  })) << Db().Scalar("SELECT COUNT(*) FROM StatusReportLog WHERE Mobile LIKE '1390000777%'")
      << " of 3 reports stored after the restart";
  EXPECT_TRUE(StopRelayInOrder());
}

TEST_F(E2eFaults, StoredFormReinitialisesWithoutLosingRows) {
  UseScratchDatabase();
  HttpSink sink;
  ASSERT_TRUE(StartGateway());
  Db().Exec("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface) VALUES ('SC01', '01', '0', "
            "'1065888', " + ProviderDb::Quote(sink.Url("/mo")) + ")");
  const auto rows = AddBatch(Db(), 60, "13922");
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 10);
  relay_->SetNumber("EnableHTTPClient", 1);
  relay_->SetText("DialogCarrierNAME", "BeforeReinit");
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 15, kLongWait));

  // The form as a browser would post it, with one field changed.
  HttpReply form = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  ASSERT_EQ(form.status, 200) << form.error;
  auto fields = FormInputs(form.body);
  ASSERT_NE(FormValue(fields, "DialogCarrierNAME"), "<absent>") << form.body;
  EXPECT_EQ(FormValue(fields, "DialogCarrierNAME"), "BeforeReinit");
  EXPECT_EQ(FormValue(fields, "SPPassword"), "") << "a password is never shown";
  // The configuration server moves to another port too.
  const uint16_t oldPort = relay_->HttpPort(), newPort = FreeLoopbackPort();
  for (auto& [k, v] : fields) {
    if (k == "DialogCarrierNAME") v = "AfterReinit";
    if (k == "HTTPPort") v = std::to_string(newPort);
  }
  HttpReply stored = HttpPostForm(oldPort, "/Parameters", EncodeForm(fields), "admin", kAdminPassword);
  ASSERT_EQ(stored.status, 200) << stored.error << stored.body;
  EXPECT_NE(stored.body.find("Accepted New Configuration"), std::string::npos) << stored.body;

  ASSERT_TRUE(relay_->WaitLog("信息：网关服务重新启动......"));
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restart\tInitialisation", 1, kLongWait)) << relay_->Log();
  EXPECT_EQ(relay_->CountLog("HTTP监听端口: " + std::to_string(newPort)), 1);
  EXPECT_TRUE(WaitUntil([&] { return !PortAnswers(oldPort); })) << "the old port is closed";
  ASSERT_TRUE(WaitLogin(2)) << "the re-initialisation logs in anew";
  ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();

  const BatchOutcome o = Classify(Db(), rows, gateway_);
  std::printf("[ e2e ] stored form: %s\n", o.Describe().c_str());
  EXPECT_EQ(o.loggedOk, o.rows) << o.Describe() << "; stuck " << Ids(o.answerLostIds) << " / "
                                << Ids(o.neverSentIds);
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(relay_->CountLog("MyCMPPClient::Release() clear submitlist=0"), 1) << "answers in flight were awaited";

  // The stored settings: the changed field, the passwords and the keys the form does not show are kept.
  const std::string values = ReadFile(relay_->SettingsFile());
  EXPECT_NE(values.find("\"DialogCarrierNAME\"=\"AfterReinit\""), std::string::npos) << values;
  for (const char* key : {"\"SPPassword\"=", "\"AdminPassword\"=", "\"MTSpeedLimit\"=", "\"WorkThreads\"="})
    EXPECT_NE(values.find(key), std::string::npos) << key << " lost:\n" << values;
  char port[48];
  std::snprintf(port, sizeof port, "\"HTTPPort\"=dword:%08x", newPort);
  EXPECT_NE(values.find(port), std::string::npos) << values;
  EXPECT_EQ(HttpGet(newPort, "/Parameters", "admin", kAdminPassword).status, 200);

  // The new setting is in use.
  gateway_.Command("mo 13800000099 1065888001 SVCMO 0 " + Hex("after the form"));
  ASSERT_TRUE(sink.WaitCount(1));
  EXPECT_EQ(FormValue(ParseForm(sink.Requests().back().body), "DIALOG.CARRIER_NAME"), "AfterReinit");
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") == 1; }));
  EXPECT_EQ(relay_->Status(relay::kStatGateway), 1u);
  EXPECT_TRUE(StopRelayInOrder());
}

TEST_F(E2eFaults, SigtermDuringTrafficStopsInOrder) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  const auto rows = AddBatch(Db(), 120, "13933");
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 30, kLongWait));

  const uint16_t httpPort = relay_->HttpPort();
  EXPECT_TRUE(PortAnswers(httpPort));
  ASSERT_TRUE(StopRelayInOrder(30s));
  const std::string log = relay_->Log();
  const size_t stopping = log.rfind("信息：网关服务停止中...");
  ASSERT_NE(stopping, std::string::npos);
  std::vector<size_t> order;
  for (const char* line : {"MyCMPPClient::Release() clear submitlist=", "STATICS|", "信息：TOKEN=",
                           "Service mobrelay stopped"})
    order.push_back(log.find(line, stopping));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_NE(order[i], std::string::npos) << i;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << log.substr(stopping);
  EXPECT_LE(CountOccurrences(log.substr(stopping), "MT消息|"), 1) << "only the row in hand is finished after the stop began";
  EXPECT_TRUE(gateway_.WaitCount("TERMINATE", 1));
  EXPECT_TRUE(gateway_.WaitCount("CLOSED", 1));
  EXPECT_FALSE(PortAnswers(httpPort)) << "the listener is closed";

  const BatchOutcome o = Classify(Db(), rows, gateway_);
  std::printf("[ e2e ] stop during traffic: %s\n", o.Describe().c_str());
  EXPECT_EQ(o.lost, 0) << o.Describe();
  EXPECT_EQ(o.answerLost + o.neverSent, 0) << o.Describe() << "; the 4 s settle lets every answer in";
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_GT(o.waiting, 0) << "the stop came in the middle of the batch";
}

}  // namespace
}  // namespace e2e
