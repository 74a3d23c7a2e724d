// The provider database's procedures and statements as the relay and the
// send probe use them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "tests/mariadb/DbTestEnv.h"

using namespace platform::ado;

namespace {

struct Arg {
  bool text;
  std::u16string s;
  int32_t n;
  bool null = false;
};
Arg T(std::u16string s) { return {true, std::move(s), 0}; }
Arg I(int32_t n) { return {false, {}, n}; }
Arg NullText() { return {true, {}, 0, true}; }

class Procedures : public ::testing::Test {
 protected:
  // The scratch database's default collation; "" as the README makes it.
  virtual std::string Collation() const { return ""; }
  void SetUp() override {
    db_ = std::make_unique<kestrel_test::ScratchDatabase>(Collation());
    c_ = std::make_shared<Connection>();
    c_->Open(db_->ConnectionString());
    c_->SetCursorLocation(adUseClient);
  }

  // Calls the procedure; returns the error description, empty on success.
  std::string Call(const std::string& proc, const std::vector<Arg>& args) {
    Command cmd;
    cmd.SetActiveConnection(c_);
    cmd.SetCommandText(proc);
    cmd.SetCommandType(adCmdStoredProc);
    int i = 0;
    for (const Arg& a : args) {
      const std::string name = std::string("p").append(std::to_string(i++));
      if (a.text)
        cmd.Parameters().Append(cmd.CreateParameter(name, adBSTR, adParamInput, static_cast<long>(a.s.size()) * 2,
                                                    a.null ? Variant::Null() : Variant::FromString(a.s)));
      else
        cmd.Parameters().Append(cmd.CreateParameter(name, adInteger, adParamInput, 4, Variant::FromI4(a.n)));
    }
    try {
      cmd.Execute(nullptr, nullptr, adCmdStoredProc);
      return {};
    } catch (const ComError& e) {
      return e.Description().empty() ? "error" : e.Description();
    }
  }
  std::unique_ptr<Recordset> Q(const std::string& sql) { return c_->Execute(sql); }
  long N(const std::string& sql) { return Q(sql)->Fields().Item(0L).Value().lVal(); }
  std::u16string S(const std::unique_ptr<Recordset>& rs, const char* col) {
    return rs->Fields().Item(col).Value().bstrVal();
  }

  std::string AddSubmit(std::u16string mobile, std::u16string msg = u"你好") {
    return Call("uspAddSubmit", {T(std::move(mobile)), T(std::move(msg)), T(u"10658888"), T(u"HELP"), T(u"02"),
                                 T(u"000100"), T(u"LNK1")});
  }

  std::unique_ptr<kestrel_test::ScratchDatabase> db_;
  ConnectionPtr c_;
};

}  // namespace

TEST_F(Procedures, AddSubmitQueuesAWaitingRowWithFeeValueAsFeeCode) {
  ASSERT_EQ(AddSubmit(u"13800138000"), "");
  auto rs = Q("SELECT * FROM Submit");
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(S(rs, "Mobile"), u"13800138000");
  EXPECT_EQ(S(rs, "Msg"), u"你好");
  EXPECT_EQ(S(rs, "SrcId"), u"10658888");
  EXPECT_EQ(S(rs, "ServiceId"), u"HELP");
  EXPECT_EQ(S(rs, "FeeType"), u"02");
  EXPECT_EQ(S(rs, "FeeCode"), u"000100");
  EXPECT_EQ(S(rs, "LinkId"), u"LNK1");
  EXPECT_EQ(rs->Fields().Item("SubmitState").Value().lVal(), 0);
  EXPECT_EQ(rs->Fields().Item("ISWappush").Value().vt(), VT_BOOL);
  EXPECT_EQ(rs->Fields().Item("ISWappush").Value().boolVal(), VARIANT_FALSE);
}

TEST_F(Procedures, EveryProcedureRaisesWhenItCannotStore) {
  struct Case {
    const char* what;
    std::string proc;
    std::vector<Arg> args;
  } cases[] = {
      {"mobile longer than 32", "uspAddSubmit",
       {T(std::u16string(33, u'1')), T(u"x"), T(u""), T(u""), T(u""), T(u""), T(u"")}},
      {"fee type longer than 2", "uspAddSubmit", {T(u"1"), T(u"x"), T(u""), T(u""), T(u"123"), T(u""), T(u"")}},
      {"unknown SubmitID", "uspUpdateSubmitState", {I(987654), I(0), I(1)}},
      {"MsgId longer than 20", "uspMoveSubmitToLog", {I(1), T(std::u16string(21, u'9')), I(0)}},
      {"MO without a mobile", "uspAddDeliver",
       {NullText(), T(u"m"), T(u"1065"), T(u""), T(u"1"), I(200), T(u"OK"), T(u""), I(1), I(1), T(u"")}},
      {"MO service code longer than 10", "uspAddDeliver",
       {T(u"139"), T(u"m"), T(u"1065"), T(u""), T(u"1"), I(200), T(u"OK"), T(u""), I(1), I(1),
        T(std::u16string(11, u'S'))}},
      {"Stat longer than 7", "uspAddStatusReport", {T(u"1"), T(u"DELIVRD!"), T(u"139"), T(u"2401010000"), T(u"2401010001")}},
      {"report without Stat", "uspAddStatusReport", {T(u"1"), NullText(), T(u"139"), T(u"t"), T(u"t")}},
  };
  for (const Case& c : cases) EXPECT_NE(Call(c.proc, c.args), "") << c.what;
  EXPECT_EQ(N("SELECT COUNT(*) FROM Submit"), 0);
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog"), 0);
  EXPECT_EQ(N("SELECT COUNT(*) FROM DeliverLog"), 0);
  EXPECT_EQ(N("SELECT COUNT(*) FROM StatusReportLog"), 0);
}

TEST_F(Procedures, UpdateSubmitStateMarksTheRowSoItIsNotPolledAgain) {
  ASSERT_EQ(AddSubmit(u"1"), "");
  ASSERT_EQ(AddSubmit(u"2"), "");
  const long first = N("SELECT MIN(SubmitID) FROM Submit");
  ASSERT_EQ(Call("uspUpdateSubmitState", {I(first), I(8), I(2)}), "");
  ASSERT_EQ(Call("uspUpdateSubmitState", {I(first), I(8), I(2)}), "");  // again: still fine
  auto poll = Q("SELECT * FROM Submit WHERE SubmitState = 0 LIMIT 20");
  ASSERT_EQ(poll->RecordCount(), 1);
  EXPECT_EQ(S(poll, "Mobile"), u"2");
  EXPECT_EQ(N("SELECT MsgFmt * 10 + SMSCount FROM Submit WHERE SubmitID = " + std::to_string(first)), 82);
}

TEST_F(Procedures, MoveSubmitToLogMovesTheRowWithItsColumns) {
  ASSERT_EQ(AddSubmit(u"13800138000"), "");
  const long id = N("SELECT SubmitID FROM Submit");
  ASSERT_EQ(Call("uspUpdateSubmitState", {I(id), I(8), I(1)}), "");
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"1234567890123456789"), I(0)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM Submit"), 0);
  auto rs = Q("SELECT * FROM SubmitLog");
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(rs->Fields().Item("SubmitID").Value().lVal(), id);
  EXPECT_EQ(S(rs, "MsgId"), u"1234567890123456789");
  EXPECT_EQ(rs->Fields().Item("SubmitResult").Value().lVal(), 0);
  EXPECT_EQ(S(rs, "Mobile"), u"13800138000");
  EXPECT_EQ(S(rs, "Msg"), u"你好");
  EXPECT_EQ(rs->Fields().Item("MsgFmt").Value().lVal(), 8);
}

TEST_F(Procedures, MoveSubmitToLogKeepsBothOutcomesOfASplitMT) {
  ASSERT_EQ(AddSubmit(u"13900000000", u"long text"), "");
  const long id = N("SELECT SubmitID FROM Submit");
  // A failed segment (not sent, empty Msg_Id) and later an answered one.
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u""), I(16005)}), "");
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"42"), I(0)}), "");
  auto rs = Q("SELECT * FROM SubmitLog ORDER BY LogID");
  ASSERT_EQ(rs->RecordCount(), 2);
  EXPECT_EQ(S(rs, "MsgId"), u"");
  EXPECT_EQ(rs->Fields().Item("SubmitResult").Value().lVal(), 16005);
  rs->MoveNext();
  EXPECT_EQ(S(rs, "MsgId"), u"42");
  EXPECT_EQ(rs->Fields().Item("SubmitResult").Value().lVal(), 0);
  EXPECT_EQ(S(rs, "Mobile"), u"13900000000");  // the MT's columns come along
  EXPECT_EQ(S(rs, "Msg"), u"long text");

  // The row was marked only after its answers were in: that still succeeds.
  EXPECT_EQ(Call("uspUpdateSubmitState", {I(id), I(0), I(2)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog WHERE SMSCount = 2"), 2);

  // An outcome for an MT no table knows is kept too.
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(777), T(u"9"), I(8)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog WHERE SubmitID = 777 AND Mobile IS NULL"), 1);
}

TEST_F(Procedures, MoveSubmitToLogLosesNothingWhenTheMoveFails) {
  ASSERT_EQ(AddSubmit(u"13700000000"), "");
  const long id = N("SELECT SubmitID FROM Submit");
  // A failure after the outcome row was written: the whole move is undone.
  Q("CREATE TRIGGER refuse_delete BEFORE DELETE ON Submit FOR EACH ROW "
    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'delete refused'");
  EXPECT_NE(Call("uspMoveSubmitToLog", {I(id), T(u"5"), I(0)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM Submit"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog"), 0);
  Q("DROP TRIGGER refuse_delete");
  EXPECT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"5"), I(0)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM Submit"), 0);
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog"), 1);
}

TEST_F(Procedures, AddDeliverAndAddStatusReportStoreEveryValue) {
  ASSERT_EQ(Call("uspAddDeliver", {T(u"13800138000"), T(u"订阅 & = 100%"), T(u"10658888"), T(u"LINK"),
                                   T(u"18446744073709551615"), I(200), T(u"OK"), T(u"<b>已收到</b>"), I(12), I(3),
                                   T(u"HELP")}),
            "");
  auto mo = Q("SELECT * FROM DeliverLog");
  ASSERT_EQ(mo->RecordCount(), 1);
  EXPECT_EQ(S(mo, "Mobile"), u"13800138000");
  EXPECT_EQ(S(mo, "Msg"), u"订阅 & = 100%");
  EXPECT_EQ(S(mo, "SPNumber"), u"10658888");
  EXPECT_EQ(S(mo, "LinkId"), u"LINK");
  EXPECT_EQ(S(mo, "MsgId"), u"18446744073709551615");
  EXPECT_EQ(mo->Fields().Item("ResponseCode").Value().lVal(), 200);
  EXPECT_EQ(S(mo, "ResponseInfo"), u"OK");
  EXPECT_EQ(S(mo, "ReplyBody"), u"<b>已收到</b>");
  EXPECT_EQ(mo->Fields().Item("ServiceId").Value().lVal(), 12);
  EXPECT_EQ(mo->Fields().Item("PKTotal").Value().lVal(), 3);
  EXPECT_EQ(S(mo, "ServiceCode"), u"HELP");

  ASSERT_EQ(Call("uspAddStatusReport", {T(u"42"), T(u"DELIVRD"), T(u"13800138000"), T(u"2401021530"),
                                        T(u"2401021531")}),
            "");
  auto sr = Q("SELECT * FROM StatusReportLog");
  ASSERT_EQ(sr->RecordCount(), 1);
  EXPECT_EQ(S(sr, "MsgId"), u"42");
  EXPECT_EQ(S(sr, "SubmitState"), u"DELIVRD");
  EXPECT_EQ(S(sr, "Mobile"), u"13800138000");
  EXPECT_EQ(S(sr, "SubmitTime"), u"2401021530");
  EXPECT_EQ(S(sr, "DoneTime"), u"2401021531");
}

TEST_F(Procedures, RouteStatementOrdersLongestNumberFirst) {
  Q("INSERT INTO Service (ServiceCode, SPNumber, PostInterface, EnableRoute) VALUES "
    "('short', '1065', 'http://a/', 1), ('long', '106588', NULL, 1), ('off', '10658888', 'x', 0), "
    "('blank', '10 ', 'y', 1), ('none', NULL, 'z', 2), ('wide', '１０６５５', 'w', 1)");
  auto rs = Q("SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC");
  std::vector<std::u16string> order;
  for (; !rs->EndOfFile(); rs->MoveNext()) order.push_back(S(rs, "ServiceCode"));
  // Characters count, not bytes; trailing blanks do not; NULL comes last.
  const std::vector<std::u16string> expected = {u"long", u"wide", u"short", u"blank", u"none"};
  EXPECT_EQ(order, expected);
}

// A call whose commit went through but whose answer was lost is made again:
// the second stores nothing. Records that only look alike are still stored.
TEST_F(Procedures, ACallRepeatedWithTheSameRecordStoresOneRow) {
  const std::vector<Arg> mo = {T(u"13800138000"), T(u"四进付 😀"), T(u"10658888"), T(u""), T(u"777"), I(200),
                               T(u"OK"), T(u""), I(1), I(1), T(u"HELP")};
  ASSERT_EQ(Call("uspAddDeliver", mo), "");
  ASSERT_EQ(Call("uspAddDeliver", mo), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM DeliverLog"), 1);
  std::vector<Arg> other = mo;
  other[0] = T(u"13900139000");  // the same Msg_Id from another number
  ASSERT_EQ(Call("uspAddDeliver", other), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM DeliverLog"), 2);

  const std::vector<Arg> report = {T(u"42"), T(u"DELIVRD"), T(u"13800138000"), T(u"2401021530"), T(u"2401021531")};
  ASSERT_EQ(Call("uspAddStatusReport", report), "");
  ASSERT_EQ(Call("uspAddStatusReport", report), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM StatusReportLog"), 1);
  std::vector<Arg> later = report;
  later[1] = T(u"EXPIRED");  // a second report of the same message with another Stat
  ASSERT_EQ(Call("uspAddStatusReport", later), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM StatusReportLog"), 2);
  later[1] = T(u"delivrd");  // a Stat that differs only in case is another report
  ASSERT_EQ(Call("uspAddStatusReport", later), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM StatusReportLog"), 3);

  ASSERT_EQ(AddSubmit(u"13700000000"), "");
  const long id = N("SELECT SubmitID FROM Submit");
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"1001"), I(0)}), "");
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"1001"), I(0)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog"), 1);
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"1002"), I(0)}), "") << "the next segment";
  // Segments not sent carry no Msg_Id: each one counts.
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u""), I(16001)}), "");
  ASSERT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u""), I(16001)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog"), 4);
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog WHERE Mobile = '13700000000'"), 4) << "with the MT's columns";

  // The mark, repeated, changes nothing either.
  ASSERT_EQ(Call("uspUpdateSubmitState", {I(id), I(8), I(3)}), "");
  ASSERT_EQ(Call("uspUpdateSubmitState", {I(id), I(8), I(3)}), "");
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog WHERE SMSCount = 3"), 4);
}

// The procedures on databases whose default collation differs from the
// tables' (a repeat check compares a column with a parameter): each one
// stores once and stores nothing for a repeat, whatever the default.
class ProceduresUnderCollation : public Procedures, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string Collation() const override { return GetParam(); }
};

TEST_P(ProceduresUnderCollation, EachStoresOnceAndARepeatStoresNothing) {
  auto made = Q("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()");
  const std::u16string dbCollation = S(made, "DEFAULT_COLLATION_NAME");
  if (*GetParam()) {
    ASSERT_EQ(std::string(dbCollation.begin(), dbCollation.end()), GetParam());
  }
  auto table = Q("SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                 "AND TABLE_NAME = 'DeliverLog'");
  RecordProperty("database_collation", std::string(dbCollation.begin(), dbCollation.end()));
  EXPECT_EQ(S(table, "TABLE_COLLATION"), u"utf8mb4_unicode_ci");

  const std::vector<Arg> mo = {T(u"13800138000"), T(u"你好 MO"), T(u"10658888"), T(u"L1"), T(u"4711"), I(200),
                               T(u"OK"), T(u""), I(1), I(1), T(u"HELP")};
  const std::vector<Arg> report = {T(u"4711"), T(u"DELIVRD"), T(u"13800138000"), T(u"2401021530"),
                                   T(u"2401021531")};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Call("uspAddDeliver", mo), "") << "round " << round;
    EXPECT_EQ(Call("uspAddStatusReport", report), "") << "round " << round;
  }
  ASSERT_EQ(AddSubmit(u"13700000000"), "");
  const long id = N("SELECT SubmitID FROM Submit");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Call("uspUpdateSubmitState", {I(id), I(8), I(1)}), "") << "round " << round;
    EXPECT_EQ(Call("uspMoveSubmitToLog", {I(id), T(u"4711"), I(0)}), "") << "round " << round;
  }
  EXPECT_EQ(N("SELECT COUNT(*) FROM DeliverLog WHERE Msg = '你好 MO'"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM StatusReportLog"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM SubmitLog WHERE MsgId = '4711' AND SMSCount = 1"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM Submit"), 0);
}

// As the README makes it (the server's default for utf8mb4), the tables'
// own, and a newer engine's default where this server offers it.
INSTANTIATE_TEST_SUITE_P(Defaults, ProceduresUnderCollation,
                         ::testing::Values("", "utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_uca1400_ai_ci"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return *i.param ? std::string(i.param) : std::string("as_the_readme_makes_it");
                         });

namespace {

std::string Script(const std::string& type) {
  std::ifstream in(std::string(KESTREL_DB_DIR) + "/" + type + "/03_procedures.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of procedure `name` in `script`, up to the next one.
std::string Body(const std::string& script, const std::string& name) {
  const std::regex start("PROCEDURE\\s+(?:dbo\\.)?" + name + "\\b", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(script, m, start)) return {};
  const size_t from = static_cast<size_t>(m.position(0));
  const size_t next = script.find("PROCEDURE", from + m.length(0));
  return script.substr(from, next == std::string::npos ? std::string::npos : next - from);
}


struct Store {
  const char* procedure;
  const char* table;
  std::vector<const char*> keys;
};
const std::vector<Store> kStores = {{"uspAddDeliver", "DeliverLog", {"Mobile", "MsgId"}},
                                    {"uspAddStatusReport", "StatusReportLog", {"MsgId", "SubmitState", "Mobile"}},
                                    {"uspMoveSubmitToLog", "SubmitLog", {"SubmitID", "MsgId"}}};

std::string WithoutComments(const std::string& sql) { return std::regex_replace(sql, std::regex("--[^\n]*"), ""); }

// Whether the procedure's body stores only when the record is absent: a
// lookup of the table by the record's keys, and, when it finds the record,
// a way out (RETURN / LEAVE, after a COMMIT at most) before the INSERT into
// it. The lookup is either "EXISTS (SELECT 1 FROM ...)" (not "NOT EXISTS")
// followed by the way out, or "SELECT COUNT(*) INTO v FROM ..." followed by
// "IF v > 0 THEN" (or <> 0, != 0, >= 1) and the way out.
::testing::AssertionResult StoresWhenAbsent(const std::string& rawBody, const Store& s) {
  const std::string body = WithoutComments(rawBody);
  std::string lookup = std::string("(EXISTS\\s*\\(\\s*SELECT\\s+1|SELECT\\s+COUNT\\(\\*\\)\\s+INTO\\s+(\\w+))[^;]*?FROM\\s+(?:dbo\\.)?") +
                       s.table + "\\b[^;]*?WHERE";
  for (size_t i = 0; i < s.keys.size(); ++i)
    lookup += std::string(i ? "[^;]*?\\bAND" : "") + "\\s+" + s.keys[i] + "\\s*=\\s*[@p]_?" + s.keys[i] + "\\b";
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(lookup, std::regex::icase)))
    return ::testing::AssertionFailure() << "no lookup of " << s.table << " by its keys";
  const size_t at = static_cast<size_t>(m.position(0));
  const size_t insert = body.find("INSERT INTO", at);
  if (insert == std::string::npos) return ::testing::AssertionFailure() << "no INSERT after the lookup";
  const std::string before = body.substr(0, at), guard = body.substr(at, insert - at);
  const std::string out = "\\s*(?:COMMIT(?:\\s+TRANSACTION)?\\s*;\\s*)?(?:RETURN|LEAVE)\\b";
  if (m[2].matched) {
    if (!std::regex_search(before, std::regex("NOT\\s*$", std::regex::icase)) &&
        std::regex_search(guard, std::regex("\\bIF\\s+" + m[2].str() + "\\s*(?:>\\s*0|<>\\s*0|!=\\s*0|>=\\s*1)\\s+THEN" + out,
                                            std::regex::icase)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the count is not followed by \"IF " << m[2].str()
                                         << " > 0 THEN\" and a way out before the INSERT";
  }
  if (std::regex_search(before, std::regex("\\bNOT\\s*$", std::regex::icase)))
    return ::testing::AssertionFailure() << "NOT EXISTS: the way out is taken when the record is absent";
  if (std::regex_search(guard, std::regex("\\)\\s*BEGIN" + out, std::regex::icase)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no way out right after the EXISTS check";
}

}  // namespace

// The SQL Server and Oracle scripts cannot run here: each of their stores
// looks for the record by the same columns, and leaves a record it finds
// alone, before it inserts, as MariaDB's do.
TEST(ProcedureScripts, EveryStoreStoresOnlyWhenItsRecordIsAbsent) {
  for (const char* type : {"mysql", "mssql", "oracle"}) {
    const std::string script = Script(type);
    ASSERT_FALSE(script.empty()) << type;
    for (const Store& s : kStores) {
      const std::string body = Body(script, s.procedure);
      ASSERT_FALSE(body.empty()) << type << " " << s.procedure;
      EXPECT_TRUE(StoresWhenAbsent(body, s)) << type << " " << s.procedure;
    }
  }
}

// The check above tells the sound form from its inverse: each script's
// store with its repeat check turned round ("store when present") fails it.
TEST(ProcedureScripts, AnInvertedRepeatCheckFailsTheTextCheck) {
  const std::vector<std::pair<std::regex, std::string>> inversions = {
      {std::regex("EXISTS\\s*\\(\\s*SELECT\\s+1", std::regex::icase), "NOT EXISTS (SELECT 1"},
      {std::regex("(IF\\s+v_n\\s*)>\\s*0", std::regex::icase), "$1= 0"},
  };
  for (const char* type : {"mysql", "mssql", "oracle"}) {
    const std::string script = Script(type);
    for (const Store& s : kStores) {
      const std::string body = Body(script, s.procedure);
      std::string inverted = body;
      for (const auto& [from, to] : inversions) inverted = std::regex_replace(inverted, from, to);
      ASSERT_NE(inverted, body) << type << " " << s.procedure << ": nothing to invert";
      EXPECT_FALSE(StoresWhenAbsent(inverted, s)) << type << " " << s.procedure;
    }
  }
}
