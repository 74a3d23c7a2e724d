// The send-test dialog offscreen: controls, texts and layout, the checks
// before a call, the log, when the settings are saved, and the about box.
#include <gtest/gtest.h>

#include <QAction>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QValidator>
#include <map>
#include <set>

#include "platform/gui/DialogLayout.h"
#include "sendprobe/AppLook.h"
#include "sendprobe/Resource.h"
#include "sendprobe/SendProbeDlg.h"
#include "sendprobe/tests/TestSupport.h"

using namespace sendprobe;
using platform::gui::MB_ICONWARNING;
using sendprobe_test::BoxRecorder;
using sendprobe_test::TempHome;

namespace {

// This gives this binary its own offscreen QApplication for every test.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new sendprobe_test::QtEnvironment);

// A missing id is reported as a failure, but null is still returned. Callers that use the result
// must stop on null themselves, as the layout loop does.
template <class W>
W* Control(QWidget& dlg, int id) {
  W* w = dlg.findChild<W*>(QString::number(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}

QLineEdit* Edit(QWidget& dlg, int id) { return Control<QLineEdit>(dlg, id); }

// The data source name does not need to exist. The three fields only have to be non-empty to pass
// the completeness check, and every test using this stops before a connection is made.
void FillDatabase(QWidget& dlg) {
  Edit(dlg, IDC_DATASOURCE)->setText("no_such_dsn");
  Edit(dlg, IDC_DBUSER)->setText("sp");
  Edit(dlg, IDC_DBPASSWORD)->setText("pw");
}

}  // namespace

// TempHome keeps these tests away from any real setting.ini and user key.
TEST(SendProbeDialog, ControlsTextsAndLayout) {
  TempHome home;
  CSendProbeDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), QString("KestrelVANTO - 下发测试程序"));
  EXPECT_EQ(dlg.font().family(), QString("Noto Sans CJK SC"));
  EXPECT_EQ(dlg.font().pointSize(), 9);
  EXPECT_EQ(QFontInfo(dlg.font()).family(), QString("Noto Sans CJK SC")) << "fonts-noto-cjk is needed";
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(dlg.windowFlags() & Qt::WindowSystemMenuHint);

  const platform::gui::BaseUnits u = platform::gui::DialogBaseUnits(DialogFont());
  // The size is 303 by 317 dialog units, turned into pixels with the base units of DialogFont. The
  // expected pixels therefore depend on the font actually resolving, which the QFontInfo check
  // covers.
  EXPECT_EQ(dlg.size(), platform::gui::DialogRect(u, 0, 0, 303, 317).size());

  struct Spec {
    int id;
    int x, y, w, h;
  };
  // Each row gives the x, y, width and height in dialog units. The rows are listed in the expected
  // tab order.
  const Spec controls[] = {
      {IDC_DATASOURCE, 12, 29, 124, 14}, {IDC_DBUSER, 12, 58, 124, 14},    {IDC_DBPASSWORD, 12, 86, 124, 14},
      {IDC_PROCNAME, 12, 116, 84, 14},   {IDC_TESTCONNECT, 101, 116, 36, 14}, {IDC_MOBILE, 162, 30, 124, 14},
      {IDC_SPNUMBER, 162, 59, 124, 14},  {IDC_MESSAGE, 162, 91, 124, 66},  {IDC_SERVICEID, 162, 175, 124, 14},
      {IDC_FEETYPE, 162, 203, 124, 14},  {IDC_FEECODE, 162, 231, 124, 14}, {IDC_LINKID, 162, 259, 124, 14},
      {IDC_SENDCOUNT, 162, 289, 79, 14}, {IDC_SEND, 247, 288, 40, 16},     {IDC_LOG, 10, 157, 135, 146},
  };
  std::set<QString> ids;
  for (const Spec& c : controls) {
    QWidget* w = Control<QWidget>(dlg, c.id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), platform::gui::DialogRect(u, c.x, c.y, c.w, c.h)) << c.id;
    ids.insert(w->objectName());
  }

  // Tab order is the table's order.
  std::vector<QString> order;
  // This walks the focus chain once around, starting at the data source. It keeps only controls
  // from the table that take tab focus, so labels and group boxes are skipped.
  QWidget* first = Control<QWidget>(dlg, IDC_DATASOURCE);
  QWidget* w = first;
  do {
    if (ids.count(w->objectName()) && (w->focusPolicy() & Qt::TabFocus)) order.push_back(w->objectName());
    w = w->nextInFocusChain();
  } while (w != first);
  std::vector<QString> expected;
  for (const Spec& c : controls) expected.push_back(QString::number(c.id));
  EXPECT_EQ(order, expected);

  EXPECT_EQ(Control<QPushButton>(dlg, IDC_SEND)->text(), QString("发送短信"));
  EXPECT_EQ(Control<QPushButton>(dlg, IDC_TESTCONNECT)->text(), QString("测试连接"));
  // Neither button is a default button, so Enter in a line edit does not click Send. The Esc and
  // Enter test shows that it ends the dialog instead.
  for (int id : {IDC_SEND, IDC_TESTCONNECT}) {
    EXPECT_FALSE(Control<QPushButton>(dlg, id)->isDefault());
    EXPECT_FALSE(Control<QPushButton>(dlg, id)->autoDefault());
  }
  EXPECT_EQ(Edit(dlg, IDC_DBPASSWORD)->echoMode(), QLineEdit::Password);
  for (int id : {IDC_MOBILE, IDC_SPNUMBER, IDC_SENDCOUNT}) {
    const QValidator* v = Edit(dlg, id)->validator();
    ASSERT_NE(v, nullptr) << id;
    // "0123" must be Acceptable and "12a" Invalid, so each of these three fields takes digits
    // only. The data source field has no validator at all.
    QString digits = "0123", letters = "12a";
    int pos = 0;
    EXPECT_EQ(v->validate(digits, pos), QValidator::Acceptable);
    EXPECT_EQ(v->validate(letters, pos), QValidator::Invalid);
  }
  EXPECT_EQ(Edit(dlg, IDC_DATASOURCE)->validator(), nullptr);
  // The log stays editable; a later test types into it and expects that text to survive a send.
  for (int id : {IDC_MESSAGE, IDC_LOG}) {
    auto* e = Control<QPlainTextEdit>(dlg, id);
    EXPECT_FALSE(e->isReadOnly());
    EXPECT_EQ(e->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  }

  std::map<QString, QRect> groups;
  // The group boxes are keyed by title. A title that is missing looks up an empty QRect, so the
  // comparison fails.
  for (QGroupBox* g : dlg.findChildren<QGroupBox*>()) groups[g->title()] = g->geometry();
  EXPECT_EQ(groups["数据库配置"], platform::gui::DialogRect(u, 7, 7, 138, 130));
  EXPECT_EQ(groups["下发短信"], platform::gui::DialogRect(u, 156, 7, 135, 303));
  EXPECT_EQ(groups["消息记录"], platform::gui::DialogRect(u, 7, 145, 141, 165));

  std::set<QString> labels;
  for (QLabel* l : dlg.findChildren<QLabel*>()) labels.insert(l->text());
  EXPECT_EQ(labels, (std::set<QString>{"数据源:", "登录名:", "密码:", "下发过程:", "手机号码:", "服务号码:",
                                       "短信内容:", "业务代码:", "计费类型:", "计费费率:", "LinkID:",
                                       "发送次数:"}));
}

TEST(SendProbeDialog, FirstStartShowsDefaultsAndAsksForTheMissingData) {
  TempHome home;
  CSendProbeDlg dlg;
  // With no file, every field that has no default of its own reads "Not found".
  for (int id : {IDC_DATASOURCE, IDC_DBUSER, IDC_MOBILE, IDC_SPNUMBER, IDC_SERVICEID, IDC_FEETYPE, IDC_FEECODE,
                 IDC_LINKID})
    EXPECT_EQ(Edit(dlg, id)->text(), QString("Not found")) << id;
  EXPECT_EQ(Control<QPlainTextEdit>(dlg, IDC_MESSAGE)->toPlainText(), QString("Not found"));
  EXPECT_EQ(Edit(dlg, IDC_DBPASSWORD)->text(), QString());
  EXPECT_EQ(Edit(dlg, IDC_PROCNAME)->text(), QString("uspAddSubmit"));
  EXPECT_EQ(Edit(dlg, IDC_SENDCOUNT)->text(), QString("1"));
  EXPECT_TRUE(Control<QPlainTextEdit>(dlg, IDC_LOG)->toPlainText().isEmpty());

  // Both buttons check the database fields first. Only the password is empty, because the other
  // fields hold the non-empty "Not found", so the box names dbpassword and its label.
  BoxRecorder boxes;
  Control<QPushButton>(dlg, IDC_SEND)->click();
  Control<QPushButton>(dlg, IDC_TESTCONNECT)->click();
  ASSERT_EQ(boxes.boxes.size(), 2u);
  for (const auto& b : boxes.boxes) {
    EXPECT_EQ(b.text, QString("数据库连接数据不完整!\n\n空的设置: dbpassword (密码)"));
    EXPECT_EQ(b.caption, QString("SendProbe"));
    EXPECT_EQ(b.flags, MB_ICONWARNING);
    EXPECT_EQ(b.parent, &dlg);
  }

  // With the database data there, an empty number or message is refused.
  FillDatabase(dlg);
  Edit(dlg, IDC_MOBILE)->clear();
  Control<QPushButton>(dlg, IDC_SEND)->click();
  Edit(dlg, IDC_MOBILE)->setText("13800138000");
  Control<QPlainTextEdit>(dlg, IDC_MESSAGE)->clear();
  Control<QPushButton>(dlg, IDC_SEND)->click();
  EXPECT_EQ(boxes.Count("下发消息数据不完整!"), 2);
  EXPECT_EQ(boxes.boxes.size(), 4u);
  EXPECT_TRUE(Control<QPlainTextEdit>(dlg, IDC_LOG)->toPlainText().isEmpty());
  EXPECT_FALSE(dlg.Database().Connection());  // no call was made
}

TEST(SendProbeDialog, ACountOfNoneLogsTheMessageWithoutACall) {
  TempHome home;
  CSendProbeDlg dlg;
  FillDatabase(dlg);
  Control<QPlainTextEdit>(dlg, IDC_MESSAGE)->setPlainText("你好\nworld");
  Control<QPlainTextEdit>(dlg, IDC_LOG)->setPlainText("typed");
  // A count of 0 makes each click append the message and a newline to the log, with no call and no
  // box. The text goes straight after the user's own "typed", with no separator.
  Edit(dlg, IDC_SENDCOUNT)->setText("0");
  BoxRecorder boxes;
  Control<QPushButton>(dlg, IDC_SEND)->click();
  Control<QPushButton>(dlg, IDC_SEND)->click();
  EXPECT_TRUE(boxes.boxes.empty());
  // The user's own log text stays; one line per click.
  EXPECT_EQ(Control<QPlainTextEdit>(dlg, IDC_LOG)->toPlainText(), QString("typed你好\nworld\n你好\nworld\n"));
  EXPECT_FALSE(dlg.Database().Connection());

  // A count that is no number is refused with a prompt; the old count stays.
  Edit(dlg, IDC_SENDCOUNT)->clear();
  // The prompt is the only box, and the field returns to its previous value "0".
  Control<QPushButton>(dlg, IDC_SEND)->click();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, QString("请输入一个正整数。"));
  EXPECT_EQ(Edit(dlg, IDC_SENDCOUNT)->text(), QString("0"));
}

// Closing writes what the last exchange took from the fields, not what is merely typed. The first
// dialog's typed data source is never taken, so the file keeps the default "Not found".
TEST(SendProbeDialog, ClosingSavesWhatTheLastExchangeTook) {
  TempHome home;
  {
    CSendProbeDlg dlg;
    dlg.show();
    Edit(dlg, IDC_DATASOURCE)->setText("typed-only");
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
  }
  ASSERT_TRUE(home.IniExists());
  EXPECT_EQ(home.ReadIni().find("typed-only"), std::string::npos);
  EXPECT_NE(home.ReadIni().find("datasource=Not found"), std::string::npos);

  {
    CSendProbeDlg dlg;
    dlg.show();
    Edit(dlg, IDC_DATASOURCE)->setText("provider");
    Edit(dlg, IDC_DBPASSWORD)->setText("s3cret");
    Control<QPlainTextEdit>(dlg, IDC_MESSAGE)->setPlainText("ab\ncd");
    Edit(dlg, IDC_SENDCOUNT)->setText("4");
    Control<QPlainTextEdit>(dlg, IDC_LOG)->setPlainText("not saved");
    BoxRecorder boxes;
    Edit(dlg, IDC_DBUSER)->clear();
    // The refused test connection has already taken every field. The empty user, the data source,
    // the message with its break stored as \n, and the count are all saved on close.
    Control<QPushButton>(dlg, IDC_TESTCONNECT)->click();  // refused, but the fields were taken
    EXPECT_EQ(boxes.Count("数据库连接数据不完整!\n\n空的设置: dbuser (登录名)"), 1);
    dlg.close();
  }
  const std::string ini = home.ReadIni();
  EXPECT_NE(ini.find("datasource=provider\r\n"), std::string::npos);
  EXPECT_NE(ini.find("dbuser=\r\n"), std::string::npos);
  EXPECT_NE(ini.find("smsmessage=ab\\ncd\r\n"), std::string::npos);
  EXPECT_NE(ini.find("sendcount=4\r\n"), std::string::npos);
  // The password never appears in the file, yet the next dialog reads "s3cret" back. The log is
  // not saved.
  EXPECT_EQ(ini.find("s3cret"), std::string::npos);
  EXPECT_EQ(ini.find("not saved"), std::string::npos);

  CSendProbeDlg again;
  EXPECT_EQ(Edit(again, IDC_DBPASSWORD)->text(), QString("s3cret"));
  EXPECT_EQ(Control<QPlainTextEdit>(again, IDC_MESSAGE)->toPlainText(), QString("ab\ncd"));
  EXPECT_EQ(Edit(again, IDC_SENDCOUNT)->text(), QString("4"));
}

TEST(SendProbeDialog, EscAndEnterEndTheDialogWithoutSaving) {
  TempHome home;
  {
    CSendProbeDlg dlg;
    dlg.show();
    // Esc rejects the dialog and Enter in a line edit accepts it. Neither writes setting.ini,
    // unlike close.
    QTest::keyClick(Edit(dlg, IDC_DATASOURCE), Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
  }
  {
    CSendProbeDlg dlg;
    dlg.show();
    // Enter in the message makes a new line and keeps the dialog.
    auto* message = Control<QPlainTextEdit>(dlg, IDC_MESSAGE);
    message->setFocus();
    // Return inside the plain-text message inserts a line break into its one-line default, so the
    // text holds one '\n' and the dialog stays open.
    QTest::keyClick(message, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(message->toPlainText().count('\n'), 1);
    QTest::keyClick(Edit(dlg, IDC_MOBILE), Qt::Key_Return);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
  EXPECT_FALSE(home.IniExists());
}

TEST(SendProbeDialog, TheContextMenuOpensTheAboutBox) {
  TempHome home;
  CSendProbeDlg dlg;
  // The about action sits in the dialog's context menu and also answers F1.
  EXPECT_EQ(dlg.contextMenuPolicy(), Qt::ActionsContextMenu);
  ASSERT_EQ(dlg.actions().size(), 1);
  QAction* about = dlg.actions().front();
  EXPECT_EQ(about->text(), QString("关于 SendProbe(&A)..."));
  EXPECT_EQ(about->shortcut(), QKeySequence(Qt::Key_F1));

  QString title, text, button;
  QRect buttonRect;
  bool isDefault = false;
  // The about box is modal, so trigger() blocks in its event loop. This zero-delay timer runs
  // inside that loop, reads the box's title, last non-empty label and OK button (object name "1"),
  // then clicks OK so trigger() returns.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    for (QLabel* l : box->findChildren<QLabel*>())
      if (!l->text().isEmpty()) text = l->text();
    auto* ok = box->findChild<QPushButton*>("1");
    ASSERT_NE(ok, nullptr);
    button = ok->text();
    buttonRect = ok->geometry();
    isDefault = ok->isDefault();
    ok->click();
  });
  about->trigger();
  EXPECT_EQ(title, QString("关于 SendProbe"));
  EXPECT_EQ(text, QString("SendProbe，1.0 版"));
  EXPECT_EQ(button, QString("确定"));
  EXPECT_TRUE(isDefault);
  const platform::gui::BaseUnits u = platform::gui::DialogBaseUnits(DialogFont());
  // Only the OK button's top-left corner is compared, at 113,41 dialog units. No modal widget
  // remains once it has been clicked.
  EXPECT_EQ(buttonRect.topLeft(), platform::gui::DialogRect(u, 113, 41, 50, 14).topLeft());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
