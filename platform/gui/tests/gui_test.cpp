#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"

using namespace platform::gui;

namespace {
int argc = 1;
char name[] = "gui_test";
char* argv[] = {name, nullptr};
}  // namespace

TEST(Gui, DialogUnitsFollowTheFontAndHooksAnswerBoxes) {
  QApplication app(argc, argv);
  BaseUnits u{8, 16};
  EXPECT_EQ(DialogRect(u, 4, 8, 40, 16), QRect(8, 16, 80, 32));
  BaseUnits real = DialogBaseUnits(QFont("Noto Sans CJK SC", 9));
  EXPECT_GT(real.x, 0);
  EXPECT_GT(real.y, real.x);
  QPushButton b;
  PlaceControl(&b, u, 10, 20, 50, 14, 1001);
  EXPECT_EQ(b.objectName(), "1001");
  EXPECT_EQ(b.geometry(), QRect(20, 40, 100, 28));

  QString seen;
  SetMessageBoxHook([&](QWidget*, const QString& text, const QString&, unsigned flags) {
    seen = text;
    return (flags & 0x0F) == MB_YESNO ? IDNO : IDOK;
  });
  EXPECT_EQ(ShowMessageBox(nullptr, "停止服务?", "GatewayConsole", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(seen, QString("停止服务?"));
  SetMessageBoxHook({});
}
