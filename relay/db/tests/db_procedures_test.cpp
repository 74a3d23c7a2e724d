// The provider database's procedures and statements as the relay and the
// send probe use them.
#include <gtest/gtest.h>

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
  void SetUp() override {
    db_ = std::make_unique<kestrel_test::ScratchDatabase>();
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
      const std::string name = "p" + std::to_string(i++);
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
