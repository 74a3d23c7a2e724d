// A database that is up and refuses stores: a procedure replaced by one that
// signals an error, for a while or for good, a mark held back by a lock, and
// databases made with other default collations. Whatever the gateway
// acknowledged or answered ends up stored once; no row goes out twice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <csignal>
#include <thread>

#include "relay/journal/Journal.h"
#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

// One stored procedure of the scratch database, swapped for a guarded copy
// (a statement run before its own body) and put back as it was made.
class ProcedureSwap {
 public:
  ProcedureSwap(ProviderDb& db, std::string name) : db_(db), name_(std::move(name)) {
    const Row made = db_.Rows("SHOW CREATE PROCEDURE " + name_).at(0);
    original_ = made.at("Create Procedure");
    sqlMode_ = made.at("sql_mode");
    // The parameter list: from the first '(' to its matching ')'.
    const size_t open = original_.find('(');
    size_t close = open;
    for (int depth = 0; close < original_.size(); ++close) {
      depth += original_[close] == '(' ? 1 : original_[close] == ')' ? -1 : 0;
      if (depth == 0) break;
    }
    params_ = original_.substr(open, close - open + 1);
    body_ = original_.substr(close + 1);
  }
  // `guard` (statements ending in ';') runs first, then the procedure's body.
  void Guard(const std::string& guard) {
    db_.Exec("DROP PROCEDURE " + name_);
    db_.Exec("SET SESSION sql_mode = '" + sqlMode_ + "'");
    db_.Exec("CREATE PROCEDURE " + name_ + params_ + " BEGIN " + guard + "\n" + body_ + "; END");
  }
  void Refuse() { Guard("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test';"); }
  void Restore() {
    db_.Exec("DROP PROCEDURE " + name_);
    db_.Exec("SET SESSION sql_mode = '" + sqlMode_ + "'");
    db_.Exec(original_);
  }

 private:
  ProviderDb& db_;
  std::string name_, original_, sqlMode_, params_, body_;
};

// How often each Msg_Id is in a table.
std::map<std::string, int> StoredIds(ProviderDb& db, const std::string& table) {
  std::map<std::string, int> ids;
  for (const Row& r : db.Rows("SELECT MsgId FROM " + table)) ++ids[r.at("MsgId")];
  return ids;
}

// Every Msg_Id the gateway sent in events of `kind` is stored exactly once.
::testing::AssertionResult EachStoredOnce(ProviderDb& db, const GatewayProcess& gw, const std::string& kind,
                                          const std::string& table) {
  const auto ids = StoredIds(db, table);
  size_t sent = 0;
  for (const GwEvent& e : gw.Events(kind)) {
    ++sent;
    const auto it = ids.find(e["msgid"]);
    if (it == ids.end() || it->second != 1)
      return ::testing::AssertionFailure() << kind << " " << e["msgid"] << " stored "
                                           << (it == ids.end() ? 0 : it->second) << " times in " << table;
  }
  if (ids.size() != sent)
    return ::testing::AssertionFailure() << table << " holds " << ids.size() << " records for " << sent << " " << kind;
  return ::testing::AssertionSuccess();
}

// Records still open in the stopped service's set-aside file.
size_t SetAsideLeft(const std::string& folder) {
  relay::Journal aside;
  if (!aside.Open(folder + "/mobrelay.setaside")) return size_t(-1);
  return aside.Leftover().size();
}

// The log's n-th line (from 1) holding `what`, or "".
std::string NthLine(const std::string& log, const std::string& what, int n = 1) {
  size_t at = std::string::npos;
  for (size_t from = 0; n-- > 0; from = at + 1)
    if ((at = log.find(what, from)) == std::string::npos) return {};
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(start, log.find('\n', at) - start);
}

void SendMos(GatewayProcess& gw, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i)
    gw.Command("mo " + prefix + std::to_string(10000 + i) + " 1065888 SVCMO 0 " + Hex("refusal mo " + std::to_string(i)));
}

class E2eRefusals : public E2eTest {
 protected:
  // Scratch database, gateway and relay, logged in; refused stores are
  // tried every 100 ms and set aside after `setAsideAfterMs` (0: the default).
  void StartService(int setAsideAfterMs = 0) {
    UseScratchDatabase();
    ASSERT_TRUE(StartGateway());
    ConfigureRelay();
    relay_->AddEnv("KESTREL_STORE_RETRY_MS=100");
    if (setAsideAfterMs) relay_->AddEnv("KESTREL_SET_ASIDE_AFTER_MS=" + std::to_string(setAsideAfterMs));
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(WaitLogin());
  }
};

// MOs and status reports arrive while their procedures refuse every call;
// the gateway has them acknowledged. Nothing is stored meanwhile and nothing
// is dropped: once the procedures are back, each is stored once.
TEST_F(E2eRefusals, ARefusalThatEndsLosesNoMoAndNoReport) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ProcedureSwap mo(Db(), "uspAddDeliver"), report(Db(), "uspAddStatusReport");
  mo.Refuse();
  report.Refuse();

  const auto rows = AddBatch(Db(), 3, "13955");
  ASSERT_TRUE(gateway_.WaitCount("REPORT_SENT", 3, kLongWait));
  SendMos(gateway_, 5, "1375");
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 5));
  for (const GwEvent& e : gateway_.Events("DELIVER_RESP")) EXPECT_EQ(e["result"], "0");
  ASSERT_TRUE(relay_->WaitLog("ERROR|StoreQueue|the database refuses a waiting")) << Tail(relay_->Log(), 30);
  const std::string refusal = NthLine(relay_->Log(), "ERROR|StoreQueue|the database refuses a waiting");
  EXPECT_NE(refusal.find("refused for the test"), std::string::npos) << "the line names the error: " << refusal;
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog"), 0);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM StatusReportLog"), 0);

  mo.Restore();
  report.Restore();
  ASSERT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= 5 && Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") >= 3;
  }, kLongWait)) << Tail(relay_->Log(), 30);
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  EXPECT_TRUE(EachStoredOnce(Db(), gateway_, "MO_SENT", "DeliverLog"));
  EXPECT_TRUE(EachStoredOnce(Db(), gateway_, "REPORT_SENT", "StatusReportLog"));
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 3) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(relay_->CountLog("takes the waiting records again"), 1);
  EXPECT_EQ(relay_->CountLog("the database refuses is set aside in"), 0);
  EXPECT_TRUE(StopRelayInOrder());
}

// A refusal that never ends: past the bound the MOs are set aside (counted
// in the status block), what follows them is stored, and the next start,
// with the procedure back, stores them once and empties the file.
TEST_F(E2eRefusals, ALastingRefusalIsSetAsideAndStoredByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartService(1500));
  ProcedureSwap mo(Db(), "uspAddDeliver");
  mo.Refuse();

  SendMos(gateway_, 2, "1376");
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 2));
  ASSERT_TRUE(relay_->WaitLog("the database refuses is set aside in", 2, kLongWait)) << Tail(relay_->Log(), 30);
  EXPECT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatSetAside) == 2; }));
  // Not held behind them: an MT goes out and its outcome and report are stored.
  const auto rows = AddBatch(Db(), 1, "13956");
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  EXPECT_EQ(Classify(Db(), rows, gateway_).loggedOk, 1);
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") == 1; }));
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog"), 0);
  EXPECT_TRUE(StopRelayInOrder());
  EXPECT_EQ(SetAsideLeft(Folder()), 2u);

  mo.Restore();
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= 2; }, kLongWait))
      << Tail(relay_->Log(), 30);
  EXPECT_TRUE(relay_->WaitLog("2 records set aside in"));
  EXPECT_TRUE(EachStoredOnce(Db(), gateway_, "MO_SENT", "DeliverLog"));
  EXPECT_TRUE(StopRelayInOrder());
  EXPECT_EQ(SetAsideLeft(Folder()), 0u) << "stored, they left the file";
}

// A mark the database refuses while the gateway holds its answer: set
// aside, its row stays in state 0, yet the polls that follow skip it (a row
// added later goes out and is marked). Once the procedure is back, a SIGHUP
// stores the mark: the row went out once and is marked once.
TEST_F(E2eRefusals, AMarkRefusedThenTakenSendsItsRowOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(1500));
  const std::string held = "13966000001", later = "13966000002";
  ProcedureSwap mark(Db(), "uspUpdateSubmitState");
  mark.Guard("IF EXISTS (SELECT 1 FROM Submit WHERE SubmitID = p_Id AND Mobile = '" + held +
             "') OR EXISTS (SELECT 1 FROM SubmitLog WHERE SubmitID = p_Id AND Mobile = '" + held +
             "') THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'; END IF;");

  ASSERT_TRUE(gateway_.Pause());  // no answer moves the row out of Submit meanwhile
  std::map<long, std::string> rows;
  const long first = Db().AddSubmit(held, "a mark refused");
  rows[first] = held;
  ASSERT_TRUE(relay_->WaitLog("a mark the database refuses is set aside in", 1, kLongWait)) << Tail(relay_->Log(), 30);
  const long second = Db().AddSubmit(later, "after the refused mark");
  rows[second] = later;
  ASSERT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT SubmitState FROM Submit WHERE SubmitID = " + std::to_string(second)) == 1;
  })) << "a poll after the set-aside";
  EXPECT_EQ(Db().Scalar("SELECT SubmitState FROM Submit WHERE SubmitID = " + std::to_string(first)), 0);
  ASSERT_TRUE(gateway_.Resume());
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 2) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(relay_->CountLog("MT消息|" + std::to_string(first) + "|"), 1) << "handed to the client once";
  EXPECT_EQ(relay_->Status(relay::kStatSetAside), 1u);

  mark.Restore();
  ASSERT_TRUE(relay_->Signal(SIGHUP));
  ASSERT_TRUE(relay_->WaitLog("信息：StoreQueue|1 records set aside are tried again", 1, kLongWait))
      << Tail(relay_->Log(), 30);
  const std::string marked =
      "SELECT COUNT(*) FROM SubmitLog WHERE SubmitID = " + std::to_string(first) + " AND SendTime IS NOT NULL";
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar(marked) == 1; })) << Tail(relay_->Log(), 30);
  EXPECT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatSetAside) == 0; }));
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 2) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), 2);
  EXPECT_TRUE(StopRelayInOrder());
  EXPECT_EQ(SetAsideLeft(Folder()), 0u);
}

// A mark refused across two kills: the replay of the first keeps its record
// open while it waits, so the third start, with the procedure back, still
// stores it. The row went out once, has one outcome, and is marked.
TEST_F(E2eRefusals, AReplayedMarkOutlivesAnotherKill) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ProcedureSwap mark(Db(), "uspUpdateSubmitState");
  mark.Refuse();
  std::map<long, std::string> rows;
  const long id = Db().AddSubmit("13999000001", "marked after two kills");
  rows[id] = "13999000001";
  ASSERT_TRUE(relay_->WaitLog("ERROR|StoreQueue|the database refuses a waiting mark", 1, kLongWait))
      << Tail(relay_->Log(), 30);
  // The answer is in: its outcome is stored or waits in the journal too.
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatResponseOK) == 1; }));
  relay_->Kill();
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait)) << Tail(relay_->Log(), 30);
  EXPECT_NE(NthLine(relay_->Log(), "信息：Journal|replayed").find(", 1 marks;"), std::string::npos);
  ASSERT_TRUE(relay_->WaitLog("ERROR|StoreQueue|the database refuses a waiting mark", 2, kLongWait));
  relay_->Kill();

  mark.Restore();
  std::string error;
  ASSERT_TRUE(relay_->Start(&error)) << error;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Started", 3, kLongWait));
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 2));
  EXPECT_NE(NthLine(relay_->Log(), "信息：Journal|replayed", 2).find(", 1 marks;"), std::string::npos)
      << "the mark's record outlived the second kill";
  const std::string marked =
      "SELECT COUNT(*) FROM SubmitLog WHERE SubmitID = " + std::to_string(id) + " AND SendTime IS NOT NULL";
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar(marked) == 1; })) << Tail(relay_->Log(), 30);
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 1) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), 1);
  EXPECT_TRUE(StopRelayInOrder());
}

// The poll waits for its marks: while a mark is held (the procedure waits
// for a lock this test holds) past the poll's 1000 ms end-of-poll wait, no
// next poll runs, so a row added meanwhile is not sent; released, both go
// out once.
TEST_F(E2eRefusals, ASlowMarkHoldsTheNextPollBack) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const std::string gate = scratch_->Name() + "_gate";
  ProcedureSwap mark(Db(), "uspUpdateSubmitState");
  mark.Guard("DO GET_LOCK('" + gate + "', 300); DO RELEASE_LOCK('" + gate + "');");
  ASSERT_EQ(Db().Scalar("SELECT GET_LOCK('" + gate + "', 0)"), 1);

  std::map<long, std::string> rows;
  rows[Db().AddSubmit("13977000001", "its mark is held")] = "13977000001";
  ASSERT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO LIKE "
                       "'%" + gate + "%'") >= 1;
  })) << "the mark waits for the lock";
  rows[Db().AddSubmit("13977000002", "added while the mark is held")] = "13977000002";
  // Three end-of-poll waits: a poll that did not wait for its marks would
  // have sent the second row by now. (A sound poll never sends it here.)
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(gateway_.Count("SUBMIT"), 1u);
  EXPECT_EQ(relay_->CountLog("MT消息|"), 1);

  ASSERT_EQ(Db().Scalar("SELECT RELEASE_LOCK('" + gate + "')"), 1);
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 2) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(relay_->CountLog("MT消息|"), 2);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SendTime IS NOT NULL"), 2) << "both marked";
  mark.Restore();
  EXPECT_TRUE(StopRelayInOrder());
}

// The whole flow on databases of different default collations: made as the
// README says (the server's default), and with the two usual ones.
class E2eCollations : public E2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eCollations, MtsOutcomesReportsAndMosAreStored) {
  UseScratchDatabase(GetParam());
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  std::map<long, std::string> rows;
  rows[Db().AddSubmit("13988000001", "plain text")] = "13988000001";
  rows[Db().AddSubmit("13988000002", "中文短信")] = "13988000002";
  rows[Db().AddSubmit("13988000003", "mixed 中文 text")] = "13988000003";
  gateway_.Command("mo 13788000001 1065888 SVCMO 0 " + Hex("mo text"));
  gateway_.Command("mo 13788000002 1065888 SVCMO 8 " + Hex(Ucs2Be("上行短信")));
  ASSERT_TRUE(gateway_.WaitCount("REPORT_SENT", 3, kLongWait));
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 2));
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  EXPECT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") == 2 && Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") == 3;
  })) << Tail(relay_->Log(), 30);
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  EXPECT_EQ(o.loggedOk, 3) << o.Describe();
  EXPECT_TRUE(EachStoredOnce(Db(), gateway_, "MO_SENT", "DeliverLog"));
  EXPECT_TRUE(EachStoredOnce(Db(), gateway_, "REPORT_SENT", "StatusReportLog"));
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog WHERE Msg = '上行短信'"), 1);
  EXPECT_EQ(relay_->CountLog("数据库异常"), 0) << Tail(relay_->Log(), 30);
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Defaults, E2eCollations,
                         ::testing::Values("", "utf8mb4_general_ci", "utf8mb4_unicode_ci"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return *i.param ? std::string(i.param) : std::string("as_the_readme_makes_it");
                         });

}  // namespace
}  // namespace e2e
