// The send-test dialog offscreen against the private MariaDB: clicks on
// "发送短信" and "测试连接" with the fields filled.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/gui/MessageBox.h"
#include "sendprobe/Resource.h"
#include "sendprobe/SendProbeDlg.h"
#include "sendprobe/tests/DbTest.h"
#include "sendprobe/tests/TestSupport.h"

using namespace sendprobe;
using platform::gui::MB_ICONINFORMATION;
using platform::gui::MB_ICONWARNING;
using sendprobe_test::BoxRecorder;
using sendprobe_test::TempHome;

namespace {

// Registering the offscreen Qt environment during static initialisation gives this test binary one
// QApplication. It exists before any fixture builds a dialog and lives until every test has run.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new sendprobe_test::QtEnvironment);

class ProbeDialogDb : public sendprobe_test::ProbeDbTest {
 protected:
  // Each control is found by its object name, which is its resource id in decimal. These helpers
  // use the result directly, so every id passed in must exist in the dialog.
  QLineEdit* Edit(int id) { return dlg_->findChild<QLineEdit*>(QString::number(id)); }
  QPlainTextEdit* Lines(int id) { return dlg_->findChild<QPlainTextEdit*>(QString::number(id)); }
  void Click(int id) { dlg_->findChild<QPushButton*>(QString::number(id))->click(); }

  // The database fields get the fixture's real connection data, so sends reach the database. The
  // service, fee and link fields are cleared, so the stored row has empty values, as the LinkId =
  // '' check in the first test expects.
  void Open() {
    dlg_ = std::make_unique<CSendProbeDlg>();
    Edit(IDC_DATASOURCE)->setText(QString::fromStdString(Dsn()));
    Edit(IDC_DBUSER)->setText(QString::fromStdString(User()));
    Edit(IDC_DBPASSWORD)->setText(QString::fromStdString(Password()));
    Edit(IDC_MOBILE)->setText("13800138000");
    Edit(IDC_SPNUMBER)->setText("10655");
    Lines(IDC_MESSAGE)->setPlainText("测试 MT");
    for (int id : {IDC_SERVICEID, IDC_FEETYPE, IDC_FEECODE, IDC_LINKID}) Edit(id)->clear();
  }

  // home_ is declared before dlg_, so it is destroyed after the dialog. The temporary settings
  // folder and key stay in place for the dialog's whole life.
  TempHome home_;
  std::unique_ptr<CSendProbeDlg> dlg_;
};

TEST_F(ProbeDialogDb, ACountOfThreeStoresThreeRowsWithOneLogLine) {
  Open();
  Edit(IDC_SENDCOUNT)->setText("3");
  // The recorder is created after Open, so it holds only the boxes from the click. It answers each
  // one, so no modal box waits for input.
  BoxRecorder boxes;
  Click(IDC_SEND);
  EXPECT_EQ(Rows(), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Submit WHERE Msg = '测试 MT' AND Mobile = '13800138000' AND "
                   "SrcId = '10655' AND LinkId = '' AND SubmitState = 0"),
            3);
  // Three calls give three rows, but only one completion box and one log line.
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, QString("发送完成!"));
  EXPECT_EQ(boxes.boxes[0].flags, MB_ICONINFORMATION);
  EXPECT_EQ(boxes.boxes[0].parent, dlg_.get());
  EXPECT_EQ(Lines(IDC_LOG)->toPlainText(), QString("测试 MT\n"));
}

TEST_F(ProbeDialogDb, AFailureOnTheSecondCallStopsTheSend) {
  // This wrapper inserts through uspAddSubmit only while Submit is empty. The first call stores
  // row 1 and the second signals 'only one MT', which ends the loop of five.
  check_->Execute(
      "CREATE PROCEDURE uspAddSubmitOnce(IN p_Mobile VARCHAR(32), IN p_Msg TEXT, IN p_SrcId VARCHAR(21), "
      "IN p_ServiceId VARCHAR(10), IN p_FeeType VARCHAR(2), IN p_FeeValue VARCHAR(6), IN p_LinkId VARCHAR(20)) "
      "BEGIN "
      "IF (SELECT COUNT(*) FROM Submit) > 0 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'only one MT'; END IF; "
      "CALL uspAddSubmit(p_Mobile, p_Msg, p_SrcId, p_ServiceId, p_FeeType, p_FeeValue, p_LinkId); "
      "END");
  Open();
  Edit(IDC_PROCNAME)->setText("uspAddSubmitOnce");
  Edit(IDC_SENDCOUNT)->setText("5");
  BoxRecorder boxes;
  Click(IDC_SEND);
  EXPECT_EQ(Rows(), 1);
  // The database error comes first, a "code = " box second to last and the failure notice last.
  // The number of boxes in between is not fixed.
  ASSERT_GE(boxes.boxes.size(), 3u);
  EXPECT_TRUE(boxes.boxes[0].text.contains("only one MT")) << boxes.boxes[0].text.toStdString();
  EXPECT_TRUE(boxes.boxes[boxes.boxes.size() - 2].text.startsWith("code = "));
  EXPECT_EQ(boxes.boxes.back().text, QString("发送失败!"));
  EXPECT_EQ(boxes.Count("发送完成!"), 0);
  EXPECT_EQ(Lines(IDC_LOG)->toPlainText(), QString("测试 MT\n"));
}

TEST_F(ProbeDialogDb, ARejectedCountSendsWithTheCountFromBefore) {
  // The file is written before Open, so the dialog starts with the count 2. Clearing the field
  // makes the count invalid: the send prompts, still stores 2 rows and puts "2" back in the field.
  home_.WriteIni("[submit]\r\nsendcount=2\r\n");
  Open();
  EXPECT_EQ(Edit(IDC_SENDCOUNT)->text(), QString("2"));
  Edit(IDC_SENDCOUNT)->clear();
  BoxRecorder boxes;
  Click(IDC_SEND);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(boxes.Texts(), (std::vector<QString>{"请输入一个正整数。", "发送完成!"}));
  EXPECT_EQ(Edit(IDC_SENDCOUNT)->text(), QString("2"));
}

TEST_F(ProbeDialogDb, TestConnectionSaysWhetherItConnected) {
  Open();
  BoxRecorder boxes;
  Click(IDC_TESTCONNECT);
  EXPECT_EQ(boxes.Texts(), std::vector<QString>{"连接成功!"});
  EXPECT_EQ(boxes.boxes[0].flags, MB_ICONINFORMATION);
  EXPECT_TRUE(dlg_->Database().Connected());

  // The recorded boxes are cleared so the failed attempt's boxes are checked on their own. A wrong
  // password leaves the dialog unconnected, and neither attempt stores a row.
  boxes.boxes.clear();
  Edit(IDC_DBPASSWORD)->setText("wrong");
  Click(IDC_TESTCONNECT);
  ASSERT_GE(boxes.boxes.size(), 3u);
  EXPECT_TRUE(boxes.boxes[0].text.startsWith("Error number: "));
  EXPECT_TRUE(boxes.boxes[boxes.boxes.size() - 2].text.startsWith("code = "));
  EXPECT_EQ(boxes.boxes.back().text, QString("连接失败!"));
  EXPECT_EQ(boxes.boxes.back().flags, MB_ICONWARNING);
  EXPECT_FALSE(dlg_->Database().Connected());
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
