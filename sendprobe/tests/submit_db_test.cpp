// The submit call against the private MariaDB: rows stored by repeated
// calls, and the provider and COM error reports of failed opens and calls.
#include <gtest/gtest.h>

#include "platform/gbk.h"
#include "platform/gui/MessageBox.h"
#include "sendprobe/ProbeDatabase.h"
#include "sendprobe/tests/DbTest.h"
#include "sendprobe/tests/TestSupport.h"

using namespace platform::ado;
using namespace sendprobe;
using platform::gui::MB_ICONWARNING;
using platform::gui::MB_OK;
using sendprobe_test::BoxRecorder;

namespace {

// Fixture for the submit tests against a live database; Query, Rows, Dsn, User and Password come
// from the ProbeDbTest base.
class ProbeSubmitDb : public sendprobe_test::ProbeDbTest {
 protected:
  ProbeMessage Message() const {
    // 你好，世界 in GBK; the LinkID and fee rate left empty.
    return {"13800138000", "10655", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", "HELP", "01", "", ""};
  }
  // The connection string with the fixture's own credentials; the failing tests each change one
  // part of it to make the open fail.
  std::string Good() const { return BuildConnectionString(Dsn(), User(), Password()); }

  // Every provider box comes before the one COM box, and "发送失败!" last.
  static void ExpectFailureReports(const BoxRecorder& boxes, bool withSendFailed, int minProvider = 1) {
    const size_t n = boxes.boxes.size();
    // ASSERT_GE returns only from this helper, so the caller's later checks still run. For
    // example, one provider box plus the COM box plus "发送失败!" needs at least 3 boxes.
    ASSERT_GE(n, static_cast<size_t>(minProvider + 1 + (withSendFailed ? 1 : 0)));
    // Index of the COM box: the last box, or the one before it when "发送失败!" follows. With 4 boxes
    // and the send-failed box, com is 2 and boxes 0 and 1 are provider reports.
    const size_t com = withSendFailed ? n - 2 : n - 1;
    for (size_t i = 0; i < com; ++i) {
      EXPECT_TRUE(boxes.boxes[i].text.startsWith("Error number: ")) << boxes.boxes[i].text.toStdString();
      EXPECT_TRUE(boxes.boxes[i].text.contains("\n Error Description: "));
      EXPECT_EQ(boxes.boxes[i].flags, MB_OK);
    }
    EXPECT_GE(static_cast<int>(com), minProvider);
    EXPECT_TRUE(boxes.boxes[com].text.startsWith("code = ")) << boxes.boxes[com].text.toStdString();
    EXPECT_EQ(boxes.boxes[com].flags, MB_ICONWARNING);
    if (withSendFailed) {
      EXPECT_EQ(boxes.boxes.back().text, QString("发送失败!"));
      EXPECT_EQ(boxes.boxes.back().flags, MB_ICONWARNING);
    }
    // This runs over every box, the COM box and "发送失败!" included, so no report may quote the
    // password.
    for (const auto& b : boxes.boxes) {
      EXPECT_EQ(b.caption, QString("SendProbe"));
      EXPECT_FALSE(b.text.contains(QString::fromStdString(Password())));
    }
  }
};

// Three successful sends give three stored rows and no message box. They also leave the connection
// open with a client-side cursor.
TEST_F(ProbeSubmitDb, RepeatedCallsStoreOneRowEach) {
  BoxRecorder boxes;
  CProbeDatabase db;
  db.SetConnectionString(Good());
  // SendRepeated reports how many calls it made and whether any failed.
  const CProbeDatabase::SendOutcome out = db.SendRepeated(3, Message());
  EXPECT_EQ(out.Calls, 3u);
  EXPECT_FALSE(out.Failed);
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(db.Connected());
  ASSERT_TRUE(db.Connection());
  EXPECT_EQ(db.Connection()->CursorLocation(), adUseClient);

  auto rs = Query("SELECT * FROM Submit ORDER BY SubmitID");
  int n = 0;
  for (; !rs->EndOfFile(); rs->MoveNext(), ++n) {
    auto f = [&](const char* col) { return rs->Fields().Item(col).Value(); };
    EXPECT_EQ(f("Mobile").bstrVal(), u"13800138000");
    EXPECT_EQ(f("Msg").bstrVal(), u"你好，世界");
    EXPECT_EQ(f("SrcId").bstrVal(), u"10655");
    EXPECT_EQ(f("ServiceId").bstrVal(), u"HELP");
    EXPECT_EQ(f("FeeType").bstrVal(), u"01");
    EXPECT_FALSE(f("FeeCode").IsEmptyOrNull());  // empty text, not NULL
    EXPECT_EQ(f("FeeCode").bstrVal(), u"");
    // An empty LinkId parameter is stored as empty text, as FeeCode above is.
    EXPECT_FALSE(f("LinkId").IsEmptyOrNull());
    EXPECT_EQ(f("SubmitState").lVal(), 0);
    EXPECT_EQ(f("ISWappush").boolVal(), 0);
  }
  EXPECT_EQ(n, 3);

  // The open connection is used again by later calls.
  const ConnectionPtr first = db.Connection();
  EXPECT_TRUE(db.CallAddSubmit("13900139000", "", "x", "", "", "", ""));
  EXPECT_EQ(db.Connection(), first);
  // Three rows from SendRepeated plus this call's row.
  EXPECT_EQ(Rows(), 4);
}

// The first failed open ends SendRepeated, so only 1 of the 3 calls is made.
TEST_F(ProbeSubmitDb, WrongPasswordShowsTheReportsAndStopsAfterTheFirstCall) {
  BoxRecorder boxes;
  CProbeDatabase db;
  db.SetConnectionString(BuildConnectionString(Dsn(), User(), "wrong-" + Password()));
  const CProbeDatabase::SendOutcome out = db.SendRepeated(3, Message());
  EXPECT_EQ(out.Calls, 1u);
  EXPECT_TRUE(out.Failed);
  EXPECT_FALSE(db.Connected());
  ExpectFailureReports(boxes, true);
  // Exactly one COM report with the ODBC source, one "发送失败!" and no completion box.
  EXPECT_EQ(boxes.CountPrefix("code = -2147467259, meaning = Unspecified error, source = ODBC, desc = "), 1);
  EXPECT_EQ(boxes.Count("发送失败!"), 1);
  EXPECT_EQ(boxes.Count("发送完成!"), 0);
  // The closed connection object stays; the next call opens anew.
  ASSERT_TRUE(db.Connection());
  // A failed open keeps the connection object but leaves it closed, and nothing is stored.
  EXPECT_EQ(db.Connection()->State(), adStateClosed);
  EXPECT_EQ(Rows(), 0);

  // The test button's open reports the same way, without "发送失败!".
  boxes.boxes.clear();
  // The boxes were cleared, so only the reports from TestConnection's own open are checked. These
  // are provider and COM boxes with no "发送失败!".
  EXPECT_FALSE(db.TestConnection());
  ExpectFailureReports(boxes, false);
  EXPECT_EQ(boxes.Count("发送失败!"), 0);
}

// An unknown DSN fails in the driver manager, and the first provider box carries its message.
TEST_F(ProbeSubmitDb, UnknownDataSourceReportsTheDriverManager) {
  BoxRecorder boxes;
  CProbeDatabase db;
  db.SetConnectionString(BuildConnectionString("no_such_dsn_probe", User(), Password()));
  EXPECT_FALSE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
  ExpectFailureReports(boxes, true);
  EXPECT_TRUE(boxes.boxes[0].text.contains("Data source name not found")) << boxes.boxes[0].text.toStdString();
}

TEST_F(ProbeSubmitDb, UnknownProcedureFailsEachCallAndKeepsTheConnection) {
  BoxRecorder boxes;
  CProbeDatabase db;
  db.SetConnectionString(Good());
  db.SetProcedureName("uspNoSuchProcedure");
  for (int i = 0; i < 2; ++i) {
    // Cleared on each pass so that each call's reports are checked alone.
    boxes.boxes.clear();
    EXPECT_FALSE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
    ExpectFailureReports(boxes, true);
    EXPECT_TRUE(boxes.boxes[0].text.contains("uspNoSuchProcedure"));
    EXPECT_TRUE(db.Connected());
    EXPECT_EQ(db.Connection()->State(), adStateOpen);
  }

  // An error the provider did not raise, after a call that left no
  // provider errors behind: the COM error alone.
  db.SetProcedureName("uspAddSubmit");
  // A good call first leaves no provider errors behind from the failing calls. The "bad;name" call
  // that follows then yields only the COM box and "发送失败!".
  ASSERT_TRUE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
  boxes.boxes.clear();
  db.SetProcedureName("bad;name");
  EXPECT_FALSE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_TRUE(boxes.boxes[0].text.startsWith("code = -2146825287, meaning = Unknown error 0x800A0BB9, "
                                             "source = ADODB.Command, desc = "));
  EXPECT_EQ(boxes.boxes[1].text, QString("发送失败!"));
  // Only the one good call stored a row.
  EXPECT_EQ(Rows(), 1);
}

// Once open, the connection is reused, so a later change of the connection string has no effect
// until it is closed.
TEST_F(ProbeSubmitDb, AnOpenConnectionIsUsedEvenAfterTheDataSourceChanged) {
  BoxRecorder boxes;
  CProbeDatabase db;
  db.SetConnectionString(Good());
  ASSERT_TRUE(db.TestConnection());
  db.SetConnectionString(BuildConnectionString("no_such_dsn_probe", User(), Password()));
  EXPECT_TRUE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(boxes.boxes.empty());

  // Closed (as the window's close does), the next call opens with the new data.
  db.CloseIfOpen();
  EXPECT_EQ(db.Connection()->State(), adStateClosed);
  // After CloseIfOpen, this call opens with the unknown DSN and fails, and no row is added.
  EXPECT_FALSE(db.CallAddSubmit("13800138000", "", "x", "", "", "", ""));
  EXPECT_EQ(boxes.Count("发送失败!"), 1);
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
