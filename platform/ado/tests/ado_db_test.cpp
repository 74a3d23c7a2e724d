// The ADO layer against the private MariaDB server, each test on a scratch
// database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/ado/ado.h"
#include "platform/gbk.h"
#include "tests/mariadb/DbTestEnv.h"
#include "tests/support/HostileTexts.h"

using namespace platform::ado;
using kestrel_test::ScratchDatabase;

namespace {

// Each test gets a fresh scratch database and a connection opened on it with the client cursor, so
// tables and procedures made by one test never reach another.
class AdoDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<ScratchDatabase>();
    conn_ = std::make_shared<Connection>();
    // Empty user and password: the credentials come from the connection string alone.
    conn_->Open(db_->ConnectionString(), "", "", adConnectUnspecified);
    conn_->SetCursorLocation(adUseClient);
  }

  std::unique_ptr<Recordset> Query(const std::string& sql) { return conn_->Execute(sql); }

  // One stored-procedure call with the given parameters appended in order.
  void Call(const std::string& proc, const std::vector<ParameterPtr>& params) {
    // A new Command per call, appended in the order the procedure declares its parameters; only
    // the order matters, not the names.
    Command cmd;
    cmd.SetCommandText(proc);
    cmd.SetCommandType(adCmdStoredProc);
    cmd.SetActiveConnection(conn_);
    for (const ParameterPtr& p : params) cmd.Parameters().Append(p);
    cmd.Execute(nullptr, nullptr, adCmdStoredProc);
  }

  static ParameterPtr Text(const std::string& name, const std::u16string& value, long size) {
    // The Command only makes the parameter; the returned pointer is used after c is gone.
    Command c;
    return c.CreateParameter(name, adBSTR, adParamInput, size, Variant::FromString(value));
  }
  static ParameterPtr Int(const std::string& name, int32_t value) {
    Command c;
    return c.CreateParameter(name, adInteger, adParamInput, 4, Variant::FromI4(value));
  }

  std::unique_ptr<ScratchDatabase> db_;
  ConnectionPtr conn_;
};

// Two uppercase hex digits per byte, high nibble first: the byte 0xE5 becomes "E5". It feeds an
// X'...' literal, so the expected bytes reach the server without going through the text path under
// test.
std::string Hex(const std::string& bytes) {
  static const char k[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += k[c >> 4];
    hex += k[c & 15];
  }
  return hex;
}

long CountRows(Connection& c, const std::string& table) {
  // The count is aliased n so it can be found by name.
  auto rs = c.Execute("SELECT COUNT(*) AS n FROM " + table);
  return rs->Fields().Item("n").Value().lVal();
}

}  // namespace

TEST(AdoOpen, BadPasswordRaisesWithCodeAndDescriptionButNoPassword) {
  const auto& env = kestrel_test::DbTestEnvironment();
  // Wrapping the real password gives a wrong one that no honest message contains by accident. The
  // whole string is then searched for in what() and in each error description.
  const std::string wrong = "Wrong-" + env.password + "-pw";
  Connection c;
  try {
    c.Open("DSN=" + env.dsn + ";Uid=" + env.user + ";Pwd=" + wrong + ";");
    FAIL() << "open with a wrong password succeeded";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kE_FAIL);
    EXPECT_EQ(e.ErrorMessage(), "Unspecified error");
    EXPECT_TRUE(e.HasErrorInfo());
    EXPECT_NE(e.Description().find("Access denied"), std::string::npos) << e.Description();
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
  }
  EXPECT_EQ(c.State(), adStateClosed);
  ErrorList errors = c.Errors();
  ASSERT_GE(errors.Count(), 1);
  // The server's native code for a refused login comes through as the first error's Number.
  EXPECT_EQ(errors.Item(0).Number(), 1045);  // access denied
  for (long i = 0; i < errors.Count(); ++i) {
    EXPECT_EQ(errors.Item(i).Description().find(wrong), std::string::npos);
    EXPECT_FALSE(errors.Item(i).Description().empty());
  }
}

TEST(AdoOpen, UnknownDataSourceRaises) {
  Connection c;
  EXPECT_THROW(c.Open("DSN=no_such_dsn_here;Uid=a;Pwd=b;"), ComError);
  EXPECT_GE(c.Errors().Count(), 1);
  EXPECT_EQ(c.State(), adStateClosed);
}

// The fixture opened conn_, so a second Open must raise kAdErrObjectOpen. After Close, a second
// Close raises kAdErrObjectClosed and Execute raises too.
TEST_F(AdoDb, StateCursorLocationAndClose) {
  EXPECT_EQ(conn_->State(), adStateOpen);
  EXPECT_EQ(conn_->CursorLocation(), adUseClient);
  try {
    conn_->Open(db_->ConnectionString());
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kAdErrObjectOpen);
  }
  conn_->Close();
  EXPECT_EQ(conn_->State(), adStateClosed);
  try {
    conn_->Close();
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kAdErrObjectClosed);
  }
  EXPECT_THROW(conn_->Execute("SELECT 1"), ComError);
  conn_->Open(db_->ConnectionString());  // a closed object opens again
  EXPECT_EQ(conn_->State(), adStateOpen);
}

TEST_F(AdoDb, BothParameterKindsAndChineseRoundTrip) {
  // Sizes are the callers' GBK byte counts: two bytes per Chinese character.
  const std::u16string msg = u"你好，世界 hello 😀";
  Call("uspAddSubmit", {Text("Mobile", u"13800138000", 11), Text("Msg", msg, 40), Text("SrcId", u"", 0),
                        Text("ServiceId", u"svc", 3), Text("FeeType", u"01", 2), Text("FeeValue", u"000010", 6),
                        Text("LinkId", u"", 0)});
  auto rs = Query("SELECT * FROM Submit");
  ASSERT_FALSE(rs->EndOfFile());
  const int32_t id = rs->Fields().Item("SubmitID").Value().lVal();
  EXPECT_EQ(rs->Fields().Item("Msg").Value().bstrVal(), msg);
  EXPECT_EQ(rs->Fields().Item("FeeCode").Value().bstrVal(), u"000010");
  // An empty text parameter is stored as an empty string, not turned into NULL.
  EXPECT_EQ(rs->Fields().Item("SrcId").Value().vt(), VT_BSTR);  // empty, not NULL
  EXPECT_EQ(rs->Fields().Item("SrcId").Value().bstrVal(), u"");

  // Only the three integers are passed; SubmitState is then expected to be 1, set by the procedure
  // itself.
  Call("uspUpdateSubmitState", {Int("Id", id), Int("MsgFmt", 8), Int("SMSCount", 3)});
  rs = Query("SELECT SubmitState, MsgFmt, SMSCount FROM Submit");
  EXPECT_EQ(rs->Fields().Item("SubmitState").Value().lVal(), 1);
  EXPECT_EQ(rs->Fields().Item("MsgFmt").Value().lVal(), 8);
  EXPECT_EQ(rs->Fields().Item("SMSCount").Value().lVal(), 3);
}

TEST_F(AdoDb, FieldsByNameInAnyCaseAndMissingName) {
  auto rs = Query("SELECT 7 AS SubmitID, 'x' AS LinkId");
  for (const char* name : {"SubmitID", "submitid", "SUBMITID", "sUbMiTiD"})
    EXPECT_EQ(rs->Fields().Item(name).Value().lVal(), 7) << name;
  EXPECT_EQ(rs->Fields().Count(), 2);
  // The L suffix makes the index overload an exact match; index 1 is the second column.
  EXPECT_EQ(rs->Fields().Item(1L).Name(), "LinkId");
  try {
    rs->Fields().Item("NoSuchColumn");
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kAdErrItemNotFound);
  }
}

TEST_F(AdoDb, NullsInAndOut) {
  Command c;
  c.SetActiveConnection(conn_);
  c.SetCommandType(adCmdStoredProc);
  c.SetCommandText("uspAddSubmit");
  c.Parameters().Append(c.CreateParameter("Mobile", adBSTR, adParamInput, 3, Variant::FromString(u"139")));
  for (const char* n : {"Msg", "SrcId", "ServiceId", "FeeType", "FeeValue", "LinkId"})
    c.Parameters().Append(c.CreateParameter(n, adBSTR, adParamInput, 0, Variant::Null()));
  c.Execute(nullptr, nullptr, adCmdStoredProc);

  auto rs = Query("SELECT Msg, LinkId, MsgFmt, ISWappush FROM Submit");
  EXPECT_EQ(rs->Fields().Item("Msg").Value().vt(), VT_NULL);
  EXPECT_EQ(rs->Fields().Item("LinkId").Value().vt(), VT_NULL);
  EXPECT_EQ(rs->Fields().Item("MsgFmt").Value().vt(), VT_NULL);
  // ISWappush was never passed, yet it reads as VT_BOOL false rather than NULL.
  EXPECT_EQ(rs->Fields().Item("ISWappush").Value().vt(), VT_BOOL);
  EXPECT_EQ(rs->Fields().Item("ISWappush").Value().boolVal(), VARIANT_FALSE);
}

TEST_F(AdoDb, ColumnTypesBecomeTheirVariants) {
  Query(
      "CREATE TABLE types (b BIT(1), tu TINYINT UNSIGNED, t TINYINT, s SMALLINT, i INT, iu INT UNSIGNED, "
      "g BIGINT, d DECIMAL(12,2), f DOUBLE, v VARCHAR(20), x TEXT, y VARBINARY(8), dt DATETIME)");
  Query(
      "INSERT INTO types VALUES (b'1', 200, -3, -300, -70000, 4000000000, 4294967303, 1234.50, 0.5, 'abc', "
      "REPEAT('长', 9000), x'00ff', '2024-01-02 03:04:05')");
  auto rs = Query("SELECT * FROM types");
  // The lambda's deduced return type copies the Variant, so each result stays valid whatever
  // happens to the row afterwards.
  auto f = [&](const char* n) { return rs->Fields().Item(n).Value(); };
  EXPECT_EQ(f("b").vt(), VT_BOOL);
  EXPECT_EQ(f("b").boolVal(), VARIANT_TRUE);
  EXPECT_EQ(f("tu").vt(), VT_UI1);
  EXPECT_EQ(f("tu").bVal(), 200);
  EXPECT_EQ(f("t").vt(), VT_I1);
  EXPECT_EQ(f("t").lVal(), -3);
  EXPECT_EQ(f("s").vt(), VT_I2);
  EXPECT_EQ(f("s").iVal(), -300);
  EXPECT_EQ(f("i").vt(), VT_I4);
  EXPECT_EQ(f("i").lVal(), -70000);
  EXPECT_EQ(f("iu").vt(), VT_UI4);
  // 4000000000 exceeds INT32_MAX, so lVal is negative; casting back to uint32_t recovers the
  // value.
  EXPECT_EQ(static_cast<uint32_t>(f("iu").lVal()), 4000000000u);
  EXPECT_EQ(f("g").vt(), VT_I8);
  // 4294967303 is 2^32 + 7, so lVal, the low 32 bits, is 7 while the kind stays VT_I8.
  EXPECT_EQ(f("g").lVal(), 7);
  EXPECT_EQ(f("d").vt(), VT_DECIMAL);
  // lVal of a decimal is its whole part: 1234.50 gives 1234.
  EXPECT_EQ(f("d").lVal(), 1234);
  EXPECT_EQ(f("f").vt(), VT_R8);
  EXPECT_DOUBLE_EQ(f("f").dblVal(), 0.5);
  EXPECT_EQ(f("v").bstrVal(), u"abc");
  // A long text arrives whole, read in pieces.
  EXPECT_EQ(f("x").bstrVal(), std::u16string(9000, u'长'));
  EXPECT_EQ(f("y").vt(), VT_ARRAY_UI1);
  EXPECT_EQ(f("y").bytes(), std::string("\x00\xff", 2));
  // A DATETIME has no kind of its own here; its text is compared through ToUtf8.
  EXPECT_EQ(f("dt").ToUtf8(), "2024-01-02 03:04:05");
}

TEST_F(AdoDb, RowsMoveToEndOfFile) {
  Query("INSERT INTO Service (SPNumber) VALUES ('1'), ('2'), ('3')");
  auto rs = Query("SELECT SPNumber FROM Service ORDER BY ServiceID");
  EXPECT_EQ(rs->RecordCount(), 3);
  std::u16string seen;
  // The lookup uses lower case against the column SPNumber; the loop stops once EndOfFile turns
  // true after the third row.
  for (; !rs->EndOfFile(); rs->MoveNext()) seen += rs->Fields().Item("spnumber").Value().bstrVal();
  EXPECT_EQ(seen, u"123");
  // Past the last row there is no current row, so moving further and reading a value both raise.
  EXPECT_THROW(rs->MoveNext(), ComError);
  EXPECT_THROW(rs->Fields().Item("SPNumber").Value(), ComError);
  rs->Close();
  EXPECT_EQ(rs->State(), adStateClosed);
  auto empty = Query("SELECT * FROM Service WHERE 1 = 0");
  // A result with no rows is at the end and at the beginning at once.
  EXPECT_TRUE(empty->EndOfFile());
  EXPECT_TRUE(empty->BOF());
}

TEST_F(AdoDb, ProcedureErrorsGoToErrorsAndRaise) {
  try {
    // SubmitID 4242 does not exist, and the procedure raises an error with SIGNAL. The call must
    // surface as kDB_E_ERRORSINCOMMAND, with the procedure's message in the description.
    Call("uspUpdateSubmitState", {Int("Id", 4242), Int("MsgFmt", 0), Int("SMSCount", 1)});
    FAIL() << "no error for an unknown SubmitID";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kDB_E_ERRORSINCOMMAND);
    EXPECT_EQ(e.ErrorMessage(), "IDispatch error #3092");
    EXPECT_NE(e.Description().find("SubmitID 4242"), std::string::npos) << e.Description();
  }
  ErrorList errors = conn_->Errors();
  ASSERT_GE(errors.Count(), 1);
  EXPECT_EQ(errors.Item(0).Number(), 1644);  // raised by SIGNAL
  // SIGNAL with SQLSTATE 45000 reaches the error list unchanged.
  EXPECT_EQ(errors.Item(0).SQLState(), "45000");

  // A procedure the database does not know.
  EXPECT_THROW(Call("uspNoSuchProcedure", {Int("Id", 1)}), ComError);
  EXPECT_GE(conn_->Errors().Count(), 1);
  // The connection is still usable, and a good call clears the errors.
  EXPECT_EQ(CountRows(*conn_, "Submit"), 0);
  // The successful count above leaves the error list empty, so errors from earlier calls do not
  // linger.
  EXPECT_EQ(conn_->Errors().Count(), 0);
}

TEST_F(AdoDb, ProcedureNameCannotCarrySql) {
  // Each name holds SQL, a space, a quote, nothing, or a dot with nothing on one side. Each must
  // be refused before it reaches the server, so the error is never the command-error code.
  for (const char* name : {"uspAddSubmit(); DROP TABLE Submit; --", "a b", "x'y", "", ".x", "x."}) {
    Command c;
    c.SetActiveConnection(conn_);
    c.SetCommandType(adCmdStoredProc);
    c.SetCommandText(name);
    try {
      c.Execute(nullptr, nullptr, adCmdStoredProc);
      FAIL() << name;
    } catch (const ComError& e) {
      EXPECT_NE(e.Error(), kDB_E_ERRORSINCOMMAND) << "reached the database: " << name;
    }
  }
  // The count still works, so the table named in the first text was not dropped.
  EXPECT_EQ(CountRows(*conn_, "Submit"), 0);  // still there
}

TEST_F(AdoDb, ParameterCheckedAgainstItsDeclaredSize) {
  Command c;
  c.SetActiveConnection(conn_);
  c.SetCommandType(adCmdStoredProc);
  c.SetCommandText("uspAddStatusReport");
  // Declared size 2 against a value of 5 units: the layer refuses it as kAdErrInvalidArgument.
  c.Parameters().Append(c.CreateParameter("MsgId", adBSTR, adParamInput, 2, Variant::FromString(u"12345")));
  try {
    c.Execute(nullptr, nullptr, adCmdStoredProc);
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kAdErrInvalidArgument);
  }
  Command k;
  // A date type and an output direction are refused when the parameter is made, not when the
  // command runs.
  EXPECT_THROW(k.CreateParameter("x", 7 /* adDate */, adParamInput, 8), ComError);
  EXPECT_THROW(k.CreateParameter("x", adInteger, 2 /* output */, 4), ComError);
}

TEST_F(AdoDb, KilledConnectionFailsUntilReopened) {
  // The server's id for conn_'s session lets a second connection kill it.
  auto rs = Query("SELECT CONNECTION_ID() AS id");
  const long id = rs->Fields().Item("id").Value().lVal();
  Connection killer;
  killer.Open(db_->ConnectionString());
  killer.Execute("KILL CONNECTION " + std::to_string(id));

  try {
    Query("SELECT 1");
    FAIL() << "a killed connection still ran a query";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kE_FAIL);
  }
  EXPECT_GE(conn_->Errors().Count(), 1);
  // The object cannot tell the link is gone, so it stays open; only Close followed by Open brings
  // back a working session.
  EXPECT_EQ(conn_->State(), adStateOpen);  // as ADO: the object does not know
  conn_->Close();
  conn_->Open(db_->ConnectionString());
  EXPECT_EQ(CountRows(*conn_, "Submit"), 0);
}

TEST_F(AdoDb, ConnectionOpenedOnOneThreadWorksOnAnother) {
  auto c = std::make_shared<Connection>();
  // The connection is opened on one thread and used on another; the joins order the two threads,
  // so no lock is needed in the test.
  std::thread opener([&] { c->Open(db_->ConnectionString()); });
  opener.join();
  long n = -1;
  std::thread user([&] {
    Command cmd;
    cmd.SetActiveConnection(c);
    cmd.SetCommandText("uspAddSubmit");
    cmd.SetCommandType(adCmdStoredProc);
    for (const char* p : {"Mobile", "Msg", "SrcId", "ServiceId", "FeeType", "FeeValue", "LinkId"})
      cmd.Parameters().Append(cmd.CreateParameter(p, adBSTR, adParamInput, 1, Variant::FromString(u"1")));
    cmd.Execute(nullptr, nullptr, adCmdStoredProc);
    n = CountRows(*c, "Submit");
  });
  user.join();
  EXPECT_EQ(n, 1);
}

TEST_F(AdoDb, TextCommandWithParametersAndRowCount) {
  Query("INSERT INTO Service (SPNumber, EnableRoute) VALUES ('1065', 1), ('1066', 1)");
  Command c;
  c.SetActiveConnection(conn_);
  c.SetCommandType(adCmdText);
  c.SetCommandText("UPDATE Service SET PostInterface = ? WHERE EnableRoute = ?");
  // Sizes count GBK bytes: 7 ASCII bytes plus 2 Chinese characters at 2 each make 11, within 12.
  c.Parameters().Append(c.CreateParameter("p", adBSTR, adParamInput, 12, Variant::FromString(u"http://接口")));
  c.Parameters().Append(c.CreateParameter("e", adInteger, adParamInput, 4, Variant::FromI4(1)));
  long affected = -1;
  auto rs = c.Execute(&affected);
  // Both rows have EnableRoute = 1, so affected is 2. An UPDATE returns no rows, so its record set
  // is closed.
  EXPECT_EQ(affected, 2);
  EXPECT_EQ(rs->State(), adStateClosed);
  auto check = Query("SELECT DISTINCT PostInterface FROM Service");
  EXPECT_EQ(check->Fields().Item("PostInterface").Value().bstrVal(), u"http://接口");
}

TEST_F(AdoDb, StoredProcedureReturnsItsRows) {
  // A poll statement may name a procedure instead of SELECT text.
  Query("CREATE PROCEDURE uspPoll() SELECT Mobile FROM Submit WHERE SubmitState = 0 ORDER BY SubmitID LIMIT 2");
  for (const char16_t* m : {u"1", u"2", u"3"})
    Call("uspAddSubmit", {Text("Mobile", m, 1), Text("Msg", u"x", 1), Text("SrcId", u"", 0),
                          Text("ServiceId", u"", 0), Text("FeeType", u"", 0), Text("FeeValue", u"", 0),
                          Text("LinkId", u"", 0)});
  Command cmd;
  cmd.SetActiveConnection(conn_);
  cmd.SetCommandText("uspPoll");
  cmd.SetCommandType(adCmdStoredProc);
  auto rs = cmd.Execute(nullptr, nullptr, adCmdStoredProc);
  ASSERT_EQ(rs->State(), adStateOpen);
  // Three rows are still in state 0, and LIMIT 2 keeps the first two, so "1" comes first.
  ASSERT_EQ(rs->RecordCount(), 2);
  EXPECT_EQ(rs->Fields().Item("mobile").Value().bstrVal(), u"1");
  // The connection goes on after the procedure's extra results.
  EXPECT_EQ(CountRows(*conn_, "Submit"), 3);
}

// Every text comes back unit for unit: as a parameter into a column, out of
// a column, out of a procedure's result and as a literal of the SQL text.
TEST_F(AdoDb, HostileTextsRoundTripOnEveryRoad) {
  // Texts go to this driver as UTF-8, and the rest of the test relies on that.
  ASSERT_TRUE(conn_->TextsAsUtf8());  // the MariaDB driver miscounts UTF-16
  Query("CREATE TABLE texts (id INT PRIMARY KEY, v VARCHAR(40) CHARACTER SET utf8mb4 NULL, "
        "t MEDIUMTEXT CHARACTER SET utf8mb4 NULL)");
  Query("CREATE PROCEDURE uspEcho(IN p VARCHAR(40)) SELECT p AS v, CHAR_LENGTH(p) AS n");
  auto cases = kestrel_test::HostileTexts();
  // Forty characters fill VARCHAR(40) exactly, checking that the limit counts characters, not
  // bytes or UTF-16 units.
  cases.push_back({"full_column_width", kestrel_test::Repeated(u'四', 40)});
  int id = 0;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ++id;
    Command ins;
    ins.SetActiveConnection(conn_);
    ins.SetCommandText("INSERT INTO texts (id, v, t) VALUES (?, ?, ?)");
    ins.Parameters().Append(ins.CreateParameter("id", adInteger, adParamInput, 4, Variant::FromI4(id)));
    // The same text goes into a bounded VARCHAR and an unbounded MEDIUMTEXT.
    ins.Parameters().Append(ins.CreateParameter("v", adBSTR, adParamInput, 40, Variant::FromString(text)));
    ins.Parameters().Append(ins.CreateParameter("t", adBSTR, adParamInput, 40, Variant::FromString(text)));
    ins.Execute();
    auto rs = Query("SELECT v, t, CHAR_LENGTH(v) AS n FROM texts WHERE id = " + std::to_string(id));
    EXPECT_EQ(rs->Fields().Item("v").Value().bstrVal(), text);
    EXPECT_EQ(rs->Fields().Item("t").Value().bstrVal(), text);
    // The server holds the characters themselves, not what a miscount made.
    const std::string utf8 = platform::Utf16ToUtf8(text);
    // The server compares the stored value with the exact UTF-8 bytes written in hex. same is 1
    // only if what arrived equals those bytes.
    auto count = Query("SELECT CHAR_LENGTH(v) AS n, v = CONVERT(X'" + Hex(utf8) +
                       "' USING utf8mb4) AS same FROM texts WHERE id = " + std::to_string(id));
    EXPECT_EQ(count->Fields().Item("same").Value().lVal(), 1);

    Command echo;
    echo.SetActiveConnection(conn_);
    echo.SetCommandText("uspEcho");
    echo.SetCommandType(adCmdStoredProc);
    echo.Parameters().Append(echo.CreateParameter("p", adBSTR, adParamInput, 40, Variant::FromString(text)));
    auto out = echo.Execute(nullptr, nullptr, adCmdStoredProc);
    EXPECT_EQ(out->Fields().Item("v").Value().bstrVal(), text);
    // The procedure's own CHAR_LENGTH of the parameter must match the stored column's, so both
    // roads deliver the same characters.
    EXPECT_EQ(out->Fields().Item("n").Value().lVal(),
              count->Fields().Item("n").Value().lVal());

    // The text also goes in as part of the SQL statement itself, with no parameter.
    auto lit = Query("SELECT '" + utf8 + "' AS v");
    EXPECT_EQ(lit->Fields().Item("v").Value().bstrVal(), text);
  }
}

// Each of many rows reads back its own values, NULLs and texts of every
// length between them.
TEST_F(AdoDb, ManyRowsKeepTheirOwnValues) {
  // Rows 1 to 1000. t is NULL when n is a multiple of 3 and otherwise repeats a character n % 400
  // times; n = 400 and n = 800 give an empty text, not NULL. d is n * 0.5, and e is 1 for even n.
  auto rs = Query(
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) "
      "SELECT n, IF(n % 3 = 0, NULL, REPEAT('进', n % 400)) AS t, n * 0.5 AS d, n % 2 = 0 AS e FROM s ORDER BY n");
  ASSERT_EQ(rs->RecordCount(), 1000);
  // MoveNext sits in the loop's step, so after row 1000 the position is past the end.
  for (int n = 1; n <= 1000; ++n, rs->MoveNext()) {
    ASSERT_FALSE(rs->EndOfFile());
    ASSERT_EQ(rs->Fields().Item("n").Value().lVal(), n);
    // The reference is held while other fields of the same row are read; it holds until the
    // position moves.
    const Variant& t = rs->Fields().Item("t").Value();
    if (n % 3 == 0)
      EXPECT_EQ(t.vt(), VT_NULL) << n;
    else
      EXPECT_EQ(t.bstrVal(), std::u16string(static_cast<size_t>(n % 400), u'进')) << n;
    // For n = 3 the text must be "1.5", and for n = 2 "1.0". A double printed by ToUtf8 would give
    // "1", so this expects the server's decimal text.
    EXPECT_EQ(rs->Fields().Item("d").Value().ToUtf8(), std::to_string(n / 2) + (n % 2 ? ".5" : ".0")) << n;
    // A comparison yields 1 or 0, so even n reads 1.
    EXPECT_EQ(rs->Fields().Item("e").Value().lVal(), n % 2 == 0 ? 1 : 0) << n;
  }
  EXPECT_TRUE(rs->EndOfFile());
}

TEST_F(AdoDb, LongTextsAndNullsAndBadUnits) {
  Query("CREATE TABLE texts (id INT PRIMARY KEY, t MEDIUMTEXT CHARACTER SET utf8mb4 NULL)");
  auto put = [&](int id, const Variant& v) {
    Command ins;
    ins.SetActiveConnection(conn_);
    ins.SetCommandText("INSERT INTO texts (id, t) VALUES (?, ?)");
    ins.Parameters().Append(ins.CreateParameter("id", adInteger, adParamInput, 4, Variant::FromI4(id)));
    // Declared size 100000 is above every text sent here, so the size check never refuses one.
    ins.Parameters().Append(ins.CreateParameter("t", adBSTR, adParamInput, 100000, v));
    ins.Execute();
    // The row is inserted, read back at once, and its value returned as a copy.
    return Query("SELECT t FROM texts WHERE id = " + std::to_string(id))->Fields().Item("t").Value();
  };
  // Longer than one read piece, with the characters cut across pieces.
  for (size_t n : {168u, 169u, 170u, 2729u, 2730u, 2731u, 8191u, 20000u}) {
    // Each text ends with an ASCII letter, a Chinese character and a surrogate pair, so the tail
    // spans 1, 3 and 4 UTF-8 bytes.
    std::u16string text = kestrel_test::Repeated(u'四', n) + u"a进😀";
    EXPECT_EQ(put(static_cast<int>(n), Variant::FromString(text)).bstrVal(), text) << n;
  }
  // A NULL text parameter reads back as NULL.
  EXPECT_TRUE(put(1, Variant::Null()).IsEmptyOrNull());
  // An unpaired surrogate cannot be stored: it becomes U+FFFD, the rest stays.
  const std::u16string bad = {u'四', char16_t(0xD800), u'a', char16_t(0xDC00), u'付'};
  EXPECT_EQ(put(2, Variant::FromString(bad)).bstrVal(), u"四\uFFFDa\uFFFD付");
}

TEST_F(AdoDb, DataSourceWithAnotherCharacterSetStillGetsUtf8mb4) {
  Connection c;
  // The appended CHARSET=latin1 asks for another character set, yet the session must still run in
  // utf8mb4.
  c.Open(db_->ConnectionString() + ";CHARSET=latin1;");
  ASSERT_TRUE(c.TextsAsUtf8());
  auto rs = c.Execute("SELECT @@character_set_client AS cs, '四进付' AS v");
  EXPECT_EQ(rs->Fields().Item("cs").Value().bstrVal(), u"utf8mb4");
  EXPECT_EQ(rs->Fields().Item("v").Value().bstrVal(), u"四进付");
}

// Procedure calls are kept prepared on their connection: each test below
// makes a new Command per call, as the relay does, so every call after the
// first runs on a statement an earlier call left behind.
namespace {

// Each test here adds uspPair, which echoes i and p and returns CHAR_LENGTH(p) as n.
class AdoKeptCalls : public AdoDb {
 protected:
  void SetUp() override {
    AdoDb::SetUp();
    Query("CREATE PROCEDURE uspPair(IN i INT, IN p VARCHAR(40)) SELECT i AS i, p AS v, CHAR_LENGTH(p) AS n");
  }

  // Statements the server prepares for the connection's session while fn
  // runs (the driver may prepare the status reads themselves: not counted).
  template <typename Fn>
  long PreparesIn(Fn fn) {
    auto read = [&] {
      auto rs = conn_->Execute("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
      return std::stol(rs->Fields().Item("Value").Value().ToUtf8());
    };
    // The counter is read twice before fn. b - a is what one status read adds by itself, taken off
    // again for the read after fn. With a = 11, b = 12, one prepare in fn and the final read at
    // 14, the result is 14 - 12 - 1 = 1.
    const long a = read(), b = read();
    fn();
    return read() - b - (b - a);
  }

  // Takes the connection and raw values so the threads in the last test can call it too.
  static std::unique_ptr<Recordset> Pair(const ConnectionPtr& c, const Variant& i, const Variant& p) {
    Command cmd;
    cmd.SetActiveConnection(c);
    cmd.SetCommandText("uspPair");
    cmd.SetCommandType(adCmdStoredProc);
    cmd.Parameters().Append(cmd.CreateParameter("i", adInteger, adParamInput, 4, i));
    cmd.Parameters().Append(cmd.CreateParameter("p", adBSTR, adParamInput, 40, p));
    return cmd.Execute(nullptr, nullptr, adCmdStoredProc);
  }
  std::unique_ptr<Recordset> Pair(int32_t i, const std::u16string& p) {
    return Pair(conn_, Variant::FromI4(i), Variant::FromString(p));
  }
};

// Each surrogate pair counts once: low surrogates are not counted, so u"a😀", 3 units, gives 2, as
// CHAR_LENGTH does.
long CodePoints(const std::u16string& s) {
  return static_cast<long>(s.size() -
                           std::count_if(s.begin(), s.end(), [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }));
}

}  // namespace

// A value, a NULL or a length of one call must not show through in the next.
TEST_F(AdoKeptCalls, EachCallSendsItsOwnValuesNullsAndTexts) {
  struct Case {
    std::string name;
    Variant i, p;
  };
  // The order is part of the test: each case follows one whose length or NULL-ness differs, so
  // anything kept from the previous call would show.
  std::vector<Case> cases = {
      {"short", Variant::FromI4(0), Variant::FromString(u"s")},
      {"long_after_short", Variant::FromI4(1), Variant::FromString(kestrel_test::Repeated(u'四', 40))},
      {"short_after_long", Variant::FromI4(2), Variant::FromString(u"a")},
      {"null_text", Variant::FromI4(3), Variant::Null()},
      {"text_after_null", Variant::FromI4(4), Variant::FromString(u"b")},
      {"null_number", Variant::Null(), Variant::FromString(u"c")},
      {"number_after_null", Variant::FromI4(-5), Variant::FromString(u"")},
  };
  for (auto& [name, text] : kestrel_test::HostileTexts())
    cases.push_back({std::string("hostile_") + name, Variant::FromI4(6), Variant::FromString(text)});
  const long prepares = PreparesIn([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto rs = Pair(conn_, c.i, c.p);
      const Variant& i = rs->Fields().Item("i").Value();
      const Variant& v = rs->Fields().Item("v").Value();
      // NULL-ness must match both ways before the values are compared.
      ASSERT_EQ(i.IsEmptyOrNull(), c.i.IsEmptyOrNull());
      if (!c.i.IsEmptyOrNull()) {
        EXPECT_EQ(i.lVal(), c.i.lVal());
      }
      ASSERT_EQ(v.IsEmptyOrNull(), c.p.IsEmptyOrNull());
      if (c.p.IsEmptyOrNull()) continue;
      EXPECT_EQ(v.bstrVal(), c.p.bstrVal());
      // Counted by the server: a length left from an earlier call shows here.
      EXPECT_EQ(rs->Fields().Item("n").Value().lVal(), CodePoints(c.p.bstrVal()));
    }
  });
  // Many calls of one text on one connection are expected to cost exactly one server prepare.
  EXPECT_EQ(prepares, 1) << "the calls did not share one prepared statement";
}

// A call that failed leaves nothing behind: the next one prepares afresh
// and runs cleanly, also when the procedure changed in between.
TEST_F(AdoKeptCalls, FailedCallIsNotReused) {
  EXPECT_EQ(Pair(1, u"x")->Fields().Item("v").Value().bstrVal(), u"x");
  // Refused by the server while it runs (the value is too long for p).
  Query("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  Command tooLong;
  tooLong.SetActiveConnection(conn_);
  tooLong.SetCommandText("uspPair");
  tooLong.SetCommandType(adCmdStoredProc);
  tooLong.Parameters().Append(tooLong.CreateParameter("i", adInteger, adParamInput, 4, Variant::FromI4(2)));
  tooLong.Parameters().Append(
      tooLong.CreateParameter("p", adBSTR, adParamInput, 41, Variant::FromString(kestrel_test::Repeated(u'a', 41))));
  try {
    tooLong.Execute(nullptr, nullptr, adCmdStoredProc);
    FAIL() << "a value longer than the procedure's parameter was taken";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kDB_E_ERRORSINCOMMAND);
  }
  EXPECT_GE(conn_->Errors().Count(), 1);
  // The failed statement was not given back: the first call prepares afresh, and the second reuses
  // that statement, so the count is 1.
  EXPECT_EQ(PreparesIn([&] {
              EXPECT_EQ(Pair(3, u"四")->Fields().Item("n").Value().lVal(), 1);
              EXPECT_EQ(Pair(4, u"四")->Fields().Item("n").Value().lVal(), 1);
            }),
            1);
  EXPECT_EQ(conn_->Errors().Count(), 0);

  // The procedure is dropped under a kept call, then made again otherwise.
  Query("DROP PROCEDURE uspPair");
  try {
    // This call finds the statement kept from the calls above, whose procedure is now gone.
    Pair(7, u"y");
    FAIL() << "a dropped procedure ran";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), kDB_E_ERRORSINCOMMAND);
    EXPECT_EQ(conn_->Errors().Item(0).Number(), 1305);  // does not exist
  }
  Query("CREATE PROCEDURE uspPair(IN i INT, IN p VARCHAR(40)) SELECT i + 100 AS i, p AS v, 0 AS n");
  // i + 100 shows the calls run the new definition: 5 gives 105, and the next call, on the
  // statement this one left, gives 106.
  EXPECT_EQ(Pair(5, u"z")->Fields().Item("i").Value().lVal(), 105);
  EXPECT_EQ(Pair(6, u"z")->Fields().Item("i").Value().lVal(), 106);
}

// Kept statements belong to one session: a killed link fails as before,
// and after Close and Open the calls prepare on the new session.
TEST_F(AdoKeptCalls, LostAndReopenedConnectionStartsAfresh) {
  EXPECT_EQ(Pair(1, u"x")->Fields().Item("i").Value().lVal(), 1);
  const long id = Query("SELECT CONNECTION_ID() AS id")->Fields().Item("id").Value().lVal();
  Connection killer;
  killer.Open(db_->ConnectionString());
  killer.Execute("KILL CONNECTION " + std::to_string(id));
  try {
    Pair(2, u"x");
    FAIL() << "a kept call ran on a killed connection";
  } catch (const ComError& e) {
    // A lost link raises kE_FAIL, like an ordinary query on a killed session, not the
    // command-error code.
    EXPECT_EQ(e.Error(), kE_FAIL);  // the link, not the command
  }
  EXPECT_GE(conn_->Errors().Count(), 1);

  conn_->Close();
  // A closed connection refuses the call before any kept statement is looked at.
  EXPECT_THROW(Pair(3, u"x"), ComError);
  conn_->Open(db_->ConnectionString());
  // After reopening, three calls cost one prepare, so nothing from the killed session was reused.
  EXPECT_EQ(PreparesIn([&] {
              for (int32_t i = 4; i < 7; ++i) EXPECT_EQ(Pair(i, u"进")->Fields().Item("i").Value().lVal(), i);
            }),
            1);
}

// Commands of the same text are independent, alive side by side on one
// connection or run from two threads at once; record sets stay their own.
TEST_F(AdoKeptCalls, CommandsOfOneTextDoNotShare) {
  auto make = [&](int32_t i, const std::u16string& p) {
    auto cmd = std::make_unique<Command>();
    cmd->SetActiveConnection(conn_);
    cmd->SetCommandText("uspPair");
    cmd->SetCommandType(adCmdStoredProc);
    cmd->Parameters().Append(cmd->CreateParameter("i", adInteger, adParamInput, 4, Variant::FromI4(i)));
    cmd->Parameters().Append(cmd->CreateParameter("p", adBSTR, adParamInput, 40, Variant::FromString(p)));
    return cmd;
  };
  auto a = make(1, u"四进");
  auto b = make(2, u"b");
  // ra is still held while b runs and a runs again, so each record set must keep its own rows.
  auto ra = a->Execute(nullptr, nullptr, adCmdStoredProc);
  auto rb = b->Execute(nullptr, nullptr, adCmdStoredProc);
  auto ra2 = a->Execute(nullptr, nullptr, adCmdStoredProc);
  EXPECT_EQ(ra->Fields().Item("v").Value().bstrVal(), u"四进");
  EXPECT_EQ(rb->Fields().Item("v").Value().bstrVal(), u"b");
  EXPECT_EQ(ra2->Fields().Item("i").Value().lVal(), 1);

  // Two threads with values of their own; one of them also fails now and
  // then, so a failed statement is dropped while the other thread waits.
  std::atomic<int> wrong{0};
  auto worker = [&](int32_t base, bool failing) {
    for (int32_t k = 0; k < 100; ++k) {
      // The two threads send different texts and values, base 0 against base 1000, so a result
      // crossing threads would not match.
      const std::u16string text = base == 0 ? std::u16string(u"四").append(k % 7, u'付') : std::u16string(u"x").append(k % 5, u'y');
      try {
        // For every tenth k the failing thread sends a value too long for the procedure, and the
        // call must raise.
        if (failing && k % 10 == 0) {
          auto bad = make(base + k, kestrel_test::Repeated(u'a', 40));
          // The parameter is made at size 40 and then raised to 41, so the layer's size check lets
          // it through to the server.
          bad->Parameters().Item(1).SetValue(Variant::FromString(kestrel_test::Repeated(u'a', 41)));
          bad->Parameters().Item(1).SetSize(41);
          bad->Execute(nullptr, nullptr, adCmdStoredProc);
          ++wrong;  // should have failed
          continue;
        }
        auto rs = Pair(conn_, Variant::FromI4(base + k), Variant::FromString(text));
        if (rs->Fields().Item("i").Value().lVal() != base + k || rs->Fields().Item("v").Value().bstrVal() != text)
          ++wrong;
      } catch (const ComError&) {
        if (!(failing && k % 10 == 0)) ++wrong;
      }
    }
  };
  // Strict mode is set on conn_'s session, which both threads use, so the long values are refused
  // rather than cut.
  Query("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  std::thread t1(worker, 0, false), t2(worker, 1000, true);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}
