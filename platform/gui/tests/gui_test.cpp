/*
 * Tests the GUI helpers: dialog-unit arithmetic and the message-box hook, Qt's own texts after
 * UseChineseTexts, the about entry's F1 key and context menu, and LayoutFaults. Each test builds
 * its own QApplication from the same static argc and argv. Each application ends with its test, so
 * the tests run one after another in one process.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <memory>

#include "platform/gui/AboutEntry.h"
#include "platform/gui/ChineseTexts.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Screenshot.h"

using namespace platform::gui;

namespace {
// QApplication keeps references to argc and argv, so they live in static storage that outlasts
// every application.
int argc = 1;
char name[] = "gui_test";
char* argv[] = {name, nullptr};
}  // namespace

TEST(Gui, DialogUnitsFollowTheFontAndHooksAnswerBoxes) {
  QApplication app(argc, argv);
  BaseUnits u{8, 16};
  // With units 8 and 16: x is 4*8/4 = 8, y is 8*16/8 = 16, the width is 40*8/4 = 80 and the height
  // is 16*16/8 = 32.
  EXPECT_EQ(DialogRect(u, 4, 8, 40, 16), QRect(8, 16, 80, 32));
  BaseUnits real = DialogBaseUnits(QFont("Noto Sans CJK SC", 9));
  EXPECT_GT(real.x, 0);
  EXPECT_GT(real.y, real.x);
  QPushButton b;
  // With the same units, 10, 20, 50 and 14 give 20, 40, 100 and 28; the id 1001 becomes the object
  // name.
  PlaceControl(&b, u, 10, 20, 50, 14, 1001);
  EXPECT_EQ(b.objectName(), "1001");
  EXPECT_EQ(b.geometry(), QRect(20, 40, 100, 28));

  QString seen;
  // Flags 0x24 masked with 0x0F give MB_YESNO, so the hook answers IDNO and no window opens.
  SetMessageBoxHook([&](QWidget*, const QString& text, const QString&, unsigned flags) {
    seen = text;
    return (flags & 0x0F) == MB_YESNO ? IDNO : IDOK;
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "停止服务?", "GatewayConsole", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(seen, QString("停止服务?"));
  // Restores the real boxes so that the later tests see no hook.
  SetMessageBoxHook({});
}

// A Chinese-reading user sees Qt's own texts in Chinese: the buttons of every
// message box and the edit fields' context menus.
TEST(Gui, QtsOwnTextsAreChinese) {
  QApplication app(argc, argv);
  ASSERT_TRUE(UseChineseTexts(app)) << "Qt's translations missing (package qt6-translations-l10n)";
  EXPECT_EQ(QLocale().language(), QLocale::Chinese);
  QMessageBox box;
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  const std::pair<QMessageBox::StandardButton, const char*> buttons[] = {
      {QMessageBox::Ok, "确定"}, {QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}, {QMessageBox::Cancel, "取消"}};
  for (const auto& [which, text] : buttons) {
    SCOPED_TRACE(text);
    ASSERT_NE(box.button(which), nullptr);
    // "是(&Y)": the Chinese word, with its access key behind it
    EXPECT_TRUE(box.button(which)->text().startsWith(QString::fromUtf8(text))) << box.button(which)->text().toStdString();
  }
  // Both edit kinds build their own context menu; each unique_ptr deletes its widget or menu at
  // the end of the iteration.
  for (QWidget* edit : std::initializer_list<QWidget*>{new QLineEdit, new QPlainTextEdit}) {
    std::unique_ptr<QWidget> owner(edit);
    std::unique_ptr<QMenu> menu(qobject_cast<QLineEdit*>(edit)
                                    ? qobject_cast<QLineEdit*>(edit)->createStandardContextMenu()
                                    : qobject_cast<QPlainTextEdit*>(edit)->createStandardContextMenu());
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text().section('\t', 0, 0);  // less the shortcut
    EXPECT_TRUE(texts.join('|').contains(QString::fromUtf8("复制"))) << texts.join('|').toStdString();
    // A run of three Latin letters would show an untranslated entry; access keys such as "(&C)"
    // hold only one letter.
    for (const QString& t : texts) EXPECT_FALSE(t.contains(QRegularExpression("[A-Za-z]{3}"))) << t.toStdString();
  }
}

// The about entry answers F1 wherever the focus is, and the context menu
// anywhere outside the edit fields.
TEST(Gui, TheAboutEntryAnswersF1AndTheWindowsContextMenu) {
  QApplication app(argc, argv);
  QWidget window;
  auto* label = new QLabel("系统状态:", &window);
  auto* edit = new QLineEdit(&window);
  edit->move(0, 40);
  int shown = 0;
  QAction* about = AddAboutEntry(&window, "关于 gwsim(&A)...", [&] { ++shown; });
  EXPECT_EQ(window.actions(), QList<QAction*>{about});
  window.show();
  window.activateWindow();
  // Key clicks only reach a focused widget in an active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_F1);
  EXPECT_EQ(shown, 1);

  QStringList seen;
  // The zero timer fires from the event loop while the popup is up. It records the popup's entries
  // and closes it, so that sending the event returns.
  QTimer::singleShot(0, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* a : menu->actions()) seen << a->text();
      menu->close();
    }
  });
  // Sent to the label, not the edit field, because the about entry is expected outside the edit
  // fields.
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(label, &event);
  EXPECT_EQ(seen, QStringList{"关于 gwsim(&A)..."});
}

// The screenshots' check finds what a reader would see wrong, and nothing
// in a sound window.
TEST(Gui, LayoutFaultsFindOverlapsCutTextsAndMissingGlyphs) {
  QApplication app(argc, argv);
  QWidget window;
  // A fixed font keeps the measured text sizes the same from run to run.
  window.setFont(QFont("Noto Sans CJK SC", 9));
  window.resize(400, 300);
  auto* group = new QGroupBox("数据库配置", &window);
  group->setGeometry(5, 5, 200, 100);
  // The label is a sibling of the group box and lies wholly inside it, so it counts as framed and
  // gives no fault.
  auto* inside = new QLabel("数据源:", &window);
  inside->setGeometry(10, 30, 100, 20);
  auto* button = new QPushButton("测试连接", &window);
  button->setGeometry(10, 200, 100, 30);
  window.show();
  EXPECT_EQ(LayoutFaults(&window), QStringList{});

  auto* cut = new QPushButton("发送短信(&S)", &window);
  // The button is 30x30, which leaves 22x22 inside its frame: too narrow for four characters plus
  // "(S)".
  cut->setGeometry(250, 200, 30, 30);
  auto* over = new QLabel("系统状态:", &window);
  // The label spans 20..120 x 210..230 and so intersects the button at 10..110 x 200..230.
  over->setGeometry(20, 210, 100, 20);
  // A private-use code point that neither the font nor its fallbacks is expected to draw.
  auto* tofu = new QLabel(QString::fromUcs4(U"\U0010FFFD"), &window);
  tofu->setGeometry(250, 20, 100, 20);
  // Children added after the window was shown stay hidden until they are shown themselves.
  for (QWidget* w : {static_cast<QWidget*>(cut), static_cast<QWidget*>(over), static_cast<QWidget*>(tofu)}) w->show();
  const QString faults = LayoutFaults(&window).join('\n');
  EXPECT_TRUE(faults.contains("QPushButton '': text needs")) << faults.toStdString();
  EXPECT_TRUE(faults.contains("overlaps")) << faults.toStdString();
  EXPECT_TRUE(faults.contains("without a glyph")) << faults.toStdString();
  // The label framed by the group box must not be reported.
  EXPECT_FALSE(faults.contains("数据源")) << faults.toStdString();
}
