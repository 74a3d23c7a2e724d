// The four dialogs, built offscreen: controls at their template places with
// their texts, the buttons following the gateway, the layout on resizing,
// the configuration list with its cell editor, and Send-MO against a
// logged-in SP. Message boxes are intercepted.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>

#include "core_support.h"
#include "gwsim/core/ClientTable.h"
#include "gwsim/core/Gateway.h"
#include "gwsim/core/LogFile.h"
#include "gwsim/core/SimSettings.h"
#include "gwsim/ui/AboutDlg.h"
#include "gwsim/ui/ConfigDlg.h"
#include "gwsim/ui/GwsimDlg.h"
#include "gwsim/ui/SendMoDlg.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"
#include "platform/ini/Profile.h"
#include "platform/protect/Protect.h"

using namespace gwsim;
using namespace gwsimtest;
using platform::gui::DialogBaseUnits;
using platform::gui::DialogRect;

namespace {

// Creates one QApplication for the whole test binary. The offscreen platform is set before the
// QApplication is built, because the platform is chosen at construction.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    m_app = std::make_unique<QApplication>(m_argc, m_argv);
  }
  void TearDown() override { m_app.reset(); }

 private:
  // argc and argv are members because QApplication keeps referring to them; they must outlive
  // m_app.
  int m_argc = 1;
  char m_name[16] = "gwsim_ui_tests";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
};
// Registering during static initialisation puts the environment in place before any test; gtest
// owns the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void Pump() { QCoreApplication::processEvents(); }
// Pumping events between tries lets queued signals and display updates reach the widgets while the
// test waits.
bool WaitGui(const std::function<bool()>& pred) { return WaitFor(pred, kWait, Pump); }

// Places are in dialog units; ExpectControls converts them to pixels with the dialog's font before
// comparing.
struct Control {
  int id;
  const char* text;  // nullptr: not checked
  int x, y, w, h;
};

// Other widget types give an empty text, so a control whose text is checked must be one of these
// four.
QString TextOf(QWidget* w) {
  if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText();
  return QString();
}

// A failed ASSERT_NE returns only from this helper, and SCOPED_TRACE labels each failure with the
// control's id.
void ExpectControls(QWidget* dlg, const std::vector<Control>& controls) {
  auto u = DialogBaseUnits(dlg->font());
  for (const Control& c : controls) {
    SCOPED_TRACE(c.id);
    // Controls are found by an objectName equal to their decimal id.
    auto* w = dlg->findChild<QWidget*>(QString::number(c.id));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), DialogRect(u, c.x, c.y, c.w, c.h));
    if (c.text) {
      EXPECT_EQ(TextOf(w), QString::fromUtf8(c.text));
    }
  }
}

template <typename T = QWidget>
T* Child(QWidget* dlg, int id) {
  // If a control with that name is not of type T, findChild returns null.
  return dlg->findChild<T*>(QString::number(id));
}

void Click(QWidget* dlg, int id) { QTest::mouseClick(Child(dlg, id), Qt::LeftButton); }

void ShowActive(QWidget* dlg) {
  dlg->show();
  dlg->activateWindow();
  // Key clicks reach the focused widget only when the window is active, so tests that press keys
  // wait for activation here.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg));
}

struct Dialogs : ::testing::Test {
  // Members are initialised in declaration order: the scratch home is set first, each test gets
  // its own port, and boxes capture every message box during the test.
  ScratchHome home;
  unsigned short port = FreePort();
  BoxCapture boxes;

  void SetUp() override {
    Inbox().Clear();
    // Two SPs are written before any dialog loads the settings.
    home.WriteFile("setting.ini", SettingsIni(port, "SP0001,SP0002", "secret1,pw2", "1065,1066",
                                              "127.0.0.1,127.0.0.2"));
  }
  void TearDown() override {
    // A gateway left running is stopped so the next test can start its own on a new port.
    if (IsGatewayRunning()) StopGateway();
  }
  // The log file is named by LastLogDate inside log/.
  std::string LogFile() { return home.ReadFile("log/" + LastLogDate() + ".log"); }
};

// The text that ends the log file once the gateway stops; tests check it with EndsWith.
const char kBanner[] = "\n===============Finish Loging gwsim V1.00================\n\n";

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// QDesktopServices calls the handler's method by name, so open must be a slot; Q_OBJECT needs the
// moc include at the end of the file.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QUrl url;
 public slots:
  void open(const QUrl& u) { url = u; }
};

}  // namespace

TEST_F(Dialogs, MainDialogStandsAsItsTemplateAndShowsTheIntro) {
  // 5000 bytes are written; the 4095 'a' then 'b' mark the exact point where the display's intro
  // is cut.
  home.WriteFile("intro.txt", std::string(4095, 'a') + std::string(905, 'b'));
  CGwsimDlg dlg;
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "gwsim");
  EXPECT_EQ(dlg.font().family(), "Noto Sans CJK SC");
  EXPECT_EQ(dlg.font().pointSize(), 9);
  // The dialog's size follows its template, 338 by 311 dialog units.
  EXPECT_EQ(dlg.size(), DialogRect(DialogBaseUnits(dlg.font()), 0, 0, 338, 311).size());
  ExpectControls(&dlg, {{1022, nullptr, 10, 0, 321, 29},
                        {1023, "系统状态:", 7, 37, 86, 8},
                        {1001, nullptr, 7, 50, 324, 232},
                        {1005, "启动(&S)", 16, 290, 50, 14},
                        {1006, "停止(&T)", 80, 290, 50, 14},
                        {1007, "退出(&X)", 144, 290, 50, 14},
                        {1008, "下发消息(&D)", 208, 290, 50, 14},
                        {1010, "配置(&C)", 272, 290, 50, 14}});
  EXPECT_EQ(Child<QPlainTextEdit>(&dlg, 1001)->toPlainText().toStdString(), std::string(4095, 'a'));
  EXPECT_FALSE(Child<QPlainTextEdit>(&dlg, 1001)->isReadOnly());
  EXPECT_TRUE(Child<QPushButton>(&dlg, 1005)->isDefault());
  EXPECT_TRUE(Child(&dlg, 1005)->isEnabled());
  EXPECT_FALSE(Child(&dlg, 1006)->isEnabled());
  EXPECT_FALSE(Child(&dlg, 1008)->isEnabled());
  EXPECT_TRUE(Child(&dlg, 1007)->isEnabled());
  EXPECT_TRUE(Child(&dlg, 1010)->isEnabled());
  ASSERT_EQ(dlg.actions().size(), 1);
  EXPECT_EQ(dlg.actions()[0]->text(), "关于 gwsim(&A)...");
  EXPECT_EQ(dlg.actions()[0]->shortcut(), QKeySequence(Qt::Key_F1));
  EXPECT_EQ(dlg.contextMenuPolicy(), Qt::ActionsContextMenu);
  EXPECT_FALSE(dlg.windowIcon().isNull());
  EXPECT_EQ(Settings().servport, port);  // the settings are loaded when the dialog opens

  UrlCatcher catcher;
  // The handler takes file URLs, so clicking the banner (1022) opens nothing; it is removed right
  // after.
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  Click(&dlg, 1022);
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(catcher.url, CGwsimDlg::BannerUrl());
  EXPECT_TRUE(boxes.Texts().empty());
}

TEST_F(Dialogs, ButtonsFollowTheGatewayAndClosingStopsIt) {
  CGwsimDlg dlg;
  dlg.show();
  auto* display = Child<QPlainTextEdit>(&dlg, 1001);
  // Button 1005 starts the gateway.
  Click(&dlg, 1005);
  ASSERT_TRUE(IsGatewayRunning());
  EXPECT_FALSE(Child(&dlg, 1005)->isEnabled());
  EXPECT_TRUE(Child(&dlg, 1006)->isEnabled());
  EXPECT_TRUE(Child(&dlg, 1008)->isEnabled());
  // The start line reaches the display asynchronously, so the test waits while pumping events.
  EXPECT_TRUE(WaitGui([&] { return display->toPlainText().contains("网关服务启动."); }));

  // Button 1006 stops the gateway; the stop line and the closing banner are then in place at once.
  Click(&dlg, 1006);
  EXPECT_FALSE(IsGatewayRunning());
  EXPECT_TRUE(Child(&dlg, 1005)->isEnabled());
  EXPECT_FALSE(Child(&dlg, 1006)->isEnabled());
  EXPECT_TRUE(display->toPlainText().contains("网关服务停止."));
  std::string file = LogFile();
  EXPECT_NE(file.find("网关服务启动."), std::string::npos);
  EXPECT_TRUE(EndsWith(file, kBanner));

  // A failed start leaves the buttons as they were.
  TCPSocket busy;
  // A socket already listening on the port makes the gateway's start fail.
  ASSERT_EQ(busy.Create(SOCK_STREAM), 0);
  ASSERT_EQ(busy.Bind(port, "127.0.0.1"), 0);
  ASSERT_EQ(busy.Listen(1), 0);
  Click(&dlg, 1005);
  // busy is closed after the failed click, so the later start can bind the port.
  busy.Close();
  EXPECT_FALSE(IsGatewayRunning());
  EXPECT_TRUE(Child(&dlg, 1005)->isEnabled());
  EXPECT_FALSE(Child(&dlg, 1008)->isEnabled());
  ASSERT_EQ(boxes.Texts().size(), 1u);
  // Only the start of the box text is compared, from the beginning of the string.
  EXPECT_EQ(boxes.Texts()[0].rfind("系统启动失败!\n\n设置 servport=", 0), 0u) << boxes.Texts()[0];
  EXPECT_TRUE(display->toPlainText().contains("CMPP模块初始化失败,错误码: 10048."));

  Click(&dlg, 1005);
  ASSERT_TRUE(IsGatewayRunning());
  // Closing the dialog stops a running gateway and ends the log with the banner.
  dlg.close();
  EXPECT_FALSE(IsGatewayRunning());
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(EndsWith(LogFile(), kBanner));
}

// Exit stops a running gateway and ends; Escape asks first, so a stray key
// never stops a gateway that SPs are using; a stopped simulator ends on Escape.
TEST_F(Dialogs, EscapeAsksBeforeItStopsARunningGatewayAndExitStopsIt) {
  std::vector<std::string> asked;
  int answer = platform::gui::IDNO;
  // This hook replaces BoxCapture's for the test. It checks for a yes/no box and answers with
  // answer, captured by reference, so each case sets its own reply.
  platform::gui::SetMessageBoxHook([&](QWidget*, const QString& text, const QString&, unsigned flags) {
    asked.push_back(text.toStdString());
    EXPECT_EQ(flags & platform::gui::MB_YESNO, platform::gui::MB_YESNO);
    return answer;
  });
  // Escape on a running gateway asks and ends only on yes; a stopped simulator ends without
  // asking; the exit button ends without asking.
  struct Case {
    const char* name;
    bool running, escape;
    int answer;
    bool asks, ends;
  } cases[] = {
      {"escape, running, no", true, true, platform::gui::IDNO, true, false},
      {"escape, running, yes", true, true, platform::gui::IDYES, true, true},
      {"escape, stopped", false, true, platform::gui::IDNO, false, true},
      {"exit, running", true, false, platform::gui::IDNO, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    answer = c.answer;
    CGwsimDlg dlg;
    // The dialog must be active for the Escape key to reach it.
    ShowActive(&dlg);
    if (c.running) Click(&dlg, 1005);
    ASSERT_EQ(IsGatewayRunning(), c.running);
    if (c.escape)
      QTest::keyClick(&dlg, Qt::Key_Escape);
    else
      Click(&dlg, 1007);
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u);
    if (c.asks && !asked.empty()) {
      EXPECT_EQ(asked[0], "网关服务正在运行,停止网关并退出吗?");
    }
    EXPECT_EQ(dlg.isVisible(), !c.ends);
    EXPECT_EQ(IsGatewayRunning(), c.running && !c.ends);
    // A gateway left running is stopped before the next case's dialog starts.
    if (IsGatewayRunning()) Click(&dlg, 1006);
  }
  platform::gui::SetMessageBoxHook({});
}

TEST_F(Dialogs, TheMainDialogOpensTheOtherDialogsModally) {
  CGwsimDlg dlg;
  ShowActive(&dlg);
  Click(&dlg, 1005);
  struct Case {
    int button;
    const char* title;
  } cases[] = {{1010, "参数配置"}, {1008, "Send MO Msg(DELIVER)"}};
  for (const Case& c : cases) {
    QString seen;
    // Click blocks while the modal dialog runs its own loop, so a zero timer fires inside that
    // loop, records the title and rejects the dialog, which lets Click return.
    QTimer::singleShot(0, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        seen = modal->windowTitle();
        // The cast assumes the active modal widget is a QDialog.
        static_cast<QDialog*>(modal)->reject();
      }
    });
    Click(&dlg, c.button);
    EXPECT_EQ(seen, QString::fromUtf8(c.title));
  }
  EXPECT_TRUE(boxes.Texts().empty());
}

// Whatever the size, also back at the first one and at the smallest, no
// control covers another, all stay inside, and the display takes what is left.
TEST_F(Dialogs, ResizingNeverLetsTwoControlsOverlap) {
  CGwsimDlg dlg;
  dlg.show();
  Pump();
  const QSize first = dlg.size();
  const int ids[] = {1022, 1023, 1001, 1005, 1006, 1008, 1007, 1010};
  // The sizes run large, the first, one pixel larger, too small, the minimum, wide and short, one
  // pixel narrower, and the first again. A resize below the minimum is held at the minimum.
  const QSize sizes[] = {{900, 700}, first, {first.width() + 1, first.height() + 1}, {300, 200},
                         dlg.minimumSize(), {2000, 300}, {first.width() - 1, first.height()}, first};
  int lastDisplayHeight = -1;
  for (const QSize& size : sizes) {
    dlg.resize(size);
    Pump();
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(dlg.width()).arg(dlg.height()).toStdString());
    for (size_t i = 0; i < std::size(ids); ++i) {
      const QRect a = Child(&dlg, ids[i])->geometry();
      // The banner is left out of the containment check only; it is still checked for overlaps.
      if (ids[i] != 1022) {  // the banner may stand wider than a narrow window
        EXPECT_TRUE(dlg.rect().contains(a)) << ids[i];
      }
      for (size_t j = i + 1; j < std::size(ids); ++j)
        EXPECT_FALSE(a.intersects(Child(&dlg, ids[j])->geometry())) << ids[i] << " covers " << ids[j];
    }
    const QRect display = Child(&dlg, 1001)->geometry();
    EXPECT_EQ(display.left(), 15);
    // right() is the last pixel inside, width minus one, so this is the right margin; both margins
    // stay 15 px at every size.
    EXPECT_EQ(dlg.width() - 1 - display.right(), 15);
    // The display keeps room for more than three text lines even at the minimum size.
    EXPECT_GT(display.height(), 3 * dlg.fontMetrics().height());
    // The buttons keep their order on one row below the display.
    int x = -1;
    for (int id : {1005, 1006, 1008, 1007, 1010}) {
      QRect b = Child(&dlg, id)->geometry();
      EXPECT_GT(b.left(), x) << id;
      EXPECT_GT(b.top(), display.bottom()) << id;
      x = b.right();
    }
    // 900x700 comes before the first size in the list, so the height at the first size is compared
    // with a taller one.
    if (size == QSize(900, 700)) lastDisplayHeight = display.height();
    if (size == first) {
      EXPECT_LT(display.height(), lastDisplayHeight);  // shrinks back with the window
    }
  }
}

TEST_F(Dialogs, ConfigurationListIsEditedInPlaceAndSaved) {
  CConfigDlg dlg;
  ShowActive(&dlg);
  EXPECT_EQ(dlg.windowTitle(), "参数配置");
  EXPECT_EQ(dlg.size(), DialogRect(DialogBaseUnits(dlg.font()), 0, 0, 290, 253).size());
  // The port's temporary string lives until the whole ExpectControls call ends, so its c_str stays
  // valid.
  ExpectControls(&dlg, {{1029, "127.0.0.1", 60, 17, 58, 14},
                        {1030, std::to_string(port).c_str(), 60, 34, 58, 14},
                        {1031, "123456", 60, 52, 58, 14},
                        {1033, "MISC", 60, 72, 58, 14},
                        {1034, "1", 60, 89, 58, 14},
                        {1024, nullptr, 20, 124, 249, 97},
                        {1036, "确定", 87, 232, 50, 14},
                        {2, "返回", 153, 232, 50, 14}});
  auto* list = Child<QTableWidget>(&dlg, 1024);
  auto* editor = Child<QLineEdit>(&dlg, 1035);
  // The cell editor 1035 stays hidden until an editable cell is clicked.
  EXPECT_FALSE(editor->isVisible());
  ASSERT_EQ(list->columnCount(), 5);
  const char* titles[] = {"编号", "企业代码(ICPID)", "登录口令", "特服号(SPID)", "IP地址"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(list->horizontalHeaderItem(c)->text(), QString::fromUtf8(titles[c]));
  ASSERT_EQ(list->rowCount(), 2);
  EXPECT_EQ(list->item(1, 0)->text(), "2");
  EXPECT_EQ(list->item(1, 1)->text(), "SP0002");
  EXPECT_EQ(list->item(1, 2)->text(), "******");  // the secret is never on screen
  EXPECT_EQ(dlg.GetCellText(1, 2), "pw2");
  EXPECT_EQ(list->item(1, 4)->text(), "127.0.0.2");

  auto clickCell = [&](int row, int col) {
    QRect r = list->visualRect(list->model()->index(row, col));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    return r;
  };
  clickCell(0, 0);
  // A cell in column 0 opens no editor.
  EXPECT_FALSE(editor->isVisible());

  QRect cell = clickCell(1, 2);
  ASSERT_TRUE(editor->isVisible());
  // The editor is placed exactly over the cell, its viewport position mapped into dialog
  // coordinates.
  EXPECT_EQ(editor->geometry(), QRect(list->viewport()->mapTo(&dlg, cell.topLeft()), cell.size()));
  EXPECT_EQ(editor->echoMode(), QLineEdit::Password);
  EXPECT_EQ(editor->text(), "pw2");
  editor->setText("newpw");
  // Return commits the text into the cell and hides the editor.
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(dlg.GetCellText(1, 2), "newpw");
  EXPECT_EQ(list->item(1, 2)->text(), "******");

  // Enter in a server field neither saves nor closes.
  std::string before = home.ReadFile("setting.ini");
  Child(&dlg, 1029)->setFocus();
  QTest::keyClick(Child(&dlg, 1029), Qt::Key_Return);
  EXPECT_TRUE(dlg.isVisible());
  // The file is unchanged, so Return in a server field saved nothing.
  EXPECT_EQ(home.ReadFile("setting.ini"), before);

  // A cell left for the OK button keeps what was typed.
  clickCell(0, 1);
  EXPECT_EQ(editor->echoMode(), QLineEdit::Normal);
  editor->setText("SP0009");
  Child<QLineEdit>(&dlg, 1034)->setText("7");
  // Clicking OK while the editor still holds text commits it before the save.
  Click(&dlg, 1036);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"参数配置完成!"});
  std::string ini = home.Path("setting.ini");
  // The edited first SP replaces only its own entry in the comma list.
  EXPECT_EQ(platform::GetPrivateProfileString("client_cfg", "icpid", "", 1000, ini), "SP0009,SP0002");
  EXPECT_EQ(platform::GetPrivateProfileString("serv_cfg", "sockettimeout", "", 1000, ini), "7");
  // The secrets' list is stored in protected form, not in the clear.
  EXPECT_TRUE(platform::protect::IsProtected(platform::GetPrivateProfileString("client_cfg", "pwd", "", 1000, ini)));
  // Saving also rebuilt the client table from the edited lists.
  auto table = Clients().Snapshot();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].icpid, "SP0009");
  EXPECT_EQ(table[1].pwd, "newpw");
}

TEST_F(Dialogs, SendMoDialogOpensWithItsDefaultsAndCountsTheContent) {
  CSendMoDlg dlg;
  ShowActive(&dlg);
  EXPECT_EQ(dlg.windowTitle(), "Send MO Msg(DELIVER)");
  EXPECT_EQ(dlg.size(), DialogRect(DialogBaseUnits(dlg.font()), 0, 0, 340, 281).size());
  ExpectControls(&dlg, {{1014, "", 66, 20, 105, 14},
                        {1024, "01850", 252, 20, 65, 14},
                        {1015, "-DB", 66, 42, 105, 14},
                        {1023, "0", 252, 42, 65, 14},
                        {1016, "0", 66, 64, 105, 14},
                        {1022, "15", 252, 64, 65, 14},
                        {1017, "13912345678", 86, 86, 85, 14},
                        {1021, "0", 252, 86, 65, 14},
                        {1019, "0", 104, 110, 67, 14},
                        {1020, "25", 252, 110, 65, 14},
                        {1026, "", 66, 136, 250, 14},
                        {1025, "Test MO! 测试Deliver消息!", 13, 172, 303, 57},
                        {1027, "1", 69, 235, 36, 14},
                        {1028, "10", 231, 235, 35, 14},
                        {1012, "发送", 213, 260, 50, 14},
                        {2, "关闭", 283, 260, 50, 14}});
  EXPECT_TRUE(Child<QLineEdit>(&dlg, 1014)->isReadOnly());
  EXPECT_NE(dlg.findChild<QGroupBox*>(), nullptr);

  auto* content = Child<QPlainTextEdit>(&dlg, 1025);
  content->setFocus();
  content->setPlainText("0123456789");
  Child(&dlg, 1027)->setFocus();
  // The length is counted when focus leaves the content: ten ASCII characters give 10.
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1020)->text(), "10");
  content->setFocus();
  content->setPlainText("测试");
  Child(&dlg, 1027)->setFocus();
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1020)->text(), "4");  // bytes as sent (GBK)

  // With no gateway running, the send fails with the not-logged-in box.
  Click(&dlg, 1012);  // no gateway, no SP
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"客户端<01850>没有登录!"});
  // Eight bytes of Msg_Id shown as "xx " triples give 8 × 3 = 24 characters.
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1014)->text().size(), 24);
  EXPECT_FALSE(dlg.Fields().LinkID.empty());  // a new LinkID even for a message that found no SP
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1026)->text().toStdString(), dlg.Fields().LinkID);

  // "发送" is the default button: Enter in a field sends, and the dialog stays.
  EXPECT_TRUE(Child<QPushButton>(&dlg, 1012)->isDefault());
  dlg.show();
  // Return in a field triggers the default button, so a second box comes and the dialog stays
  // open.
  QTest::keyClick(Child(&dlg, 1024), Qt::Key_Return);
  EXPECT_EQ(boxes.Texts().size(), 2u);
  EXPECT_TRUE(dlg.isVisible());
  dlg.reject();
}

// Each button of the main dialog has an access key of its own.
TEST_F(Dialogs, MainDialogAccessKeysAreUnique) {
  CGwsimDlg dlg;
  std::vector<QChar> keys;
  for (QPushButton* b : dlg.findChildren<QPushButton*>()) {
    const qsizetype amp = b->text().indexOf('&');
    // The key is the character after '&', upper-cased so that 'S' and 's' count as the same key.
    if (amp >= 0 && amp + 1 < b->text().size()) keys.push_back(b->text()[amp + 1].toUpper());
  }
  EXPECT_EQ(keys.size(), 5u);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  dlg.close();
}

TEST_F(Dialogs, SendMoDialogSendsToALoggedInSp) {
  TestDisplay display;
  RegisterDisplay(&display);
  // No main dialog is open here, so the settings are loaded directly before the gateway starts.
  Settings().Load("setting.ini");
  ASSERT_TRUE(StartGateway());
  gwlink::CCmppClient client;
  ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "secret1", 0x30, 1, OnSpClientMessage, 0, nullptr), 0);
  ASSERT_EQ(SubmitTo(client, 1, 0, "1065"), 0);  // answered: the SP is listed
  gwlink::cmpp_smgtosp m{};
  // The submit's response shows that the SP is logged in before any MO goes out.
  ASSERT_TRUE(Inbox().TakeCommand(gwlink::CMPP_SUBMIT_RESP, m));

  CSendMoDlg dlg;
  ShowActive(&dlg);
  Child<QLineEdit>(&dlg, 1024)->setText("10650001");
  Child<QLineEdit>(&dlg, 1027)->setText("2");
  // An interval of 0 sends the two messages back to back.
  Child<QLineEdit>(&dlg, 1028)->setText("0");
  Click(&dlg, 1012);
  std::map<uint64_t, std::string> got;
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(Inbox().TakeCommand(gwlink::CMPP_DELIVER, m));
    // Keyed by Msg_Id, so two distinct identifiers leave two entries.
    got[Val(m.Body.Deliver.Msg_Id)] = gwlink::GetSubStr(m.Body.Deliver.LinkID, 20);
  }
  EXPECT_EQ(got.size(), 2u);
  const MoFields& f = dlg.Fields();
  // The dialog keeps the last Msg_Id sent, which must be one of the two delivered; its fields show
  // that identifier's hex and LinkID.
  ASSERT_EQ(got.count(f.Msg_Id), 1u);
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1014)->text().toStdString(), gwlink::CCmpp::ConvertToHex("", &f.Msg_Id, 8));
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1026)->text().toStdString(), got[f.Msg_Id]);

  // A field without a number is reported; the send goes on with the earlier value.
  Child<QLineEdit>(&dlg, 1027)->setText("x");
  Click(&dlg, 1012);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"请输入一个整数。"});
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(Inbox().TakeCommand(gwlink::CMPP_DELIVER, m));
  // The bad count is reported and the field goes back to 2, and two more messages were still
  // delivered.
  EXPECT_EQ(Child<QLineEdit>(&dlg, 1027)->text(), "2");

  // The client goes first, then the gateway, and the display is unregistered before it leaves
  // scope.
  client.Release();
  StopGateway();
  RegisterDisplay(nullptr);
}

TEST_F(Dialogs, AboutBox) {
  CAboutDlg dlg;
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "关于 gwsim");
  EXPECT_EQ(dlg.size(), DialogRect(DialogBaseUnits(dlg.font()), 0, 0, 235, 55).size());
  bool hasVersion = false;
  for (auto* l : dlg.findChildren<QLabel*>()) hasVersion |= l->text() == "gwsim 1.1 版";
  EXPECT_TRUE(hasVersion);
  // The OK button carries id 1.
  auto* ok = Child<QPushButton>(&dlg, 1);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "确定");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

#include "dialogs_test.moc"
