/*
 * Builds the console's about box with fixed geometry: sizes and positions are in dialog units
 * derived from the dialog's font, and the OK button closes the box through accept.
 */
#include "console/AboutDlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "platform/gui/DialogLayout.h"

namespace console {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("关于 VANTO服务管理器"));
  // The same font is set on the dialog and measured for the units, so the layout matches the text
  // it holds.
  const QFont font("MS Shell Dlg", 9);
  setFont(font);
  const auto units = platform::gui::DialogBaseUnits(font);
  platform::gui::SizeDialog(this, units, 170, 62);

  auto* icon = new QLabel(this);
  const QRect iconRect = platform::gui::DialogRect(units, 14, 14, 21, 20);
  icon->setPixmap(QIcon(":/console/gatewayconsole.ico").pixmap(32, 32));
  // Only the rectangle's corner is used; the icon is drawn at a fixed 32 by 32 pixels.
  icon->setGeometry(iconRect.x(), iconRect.y(), 32, 32);

  auto* maker = new QLabel("kestrelsoft", this);
  platform::gui::PlaceControl(maker, units, 42, 14, 114, 8);
  auto* web = new QLabel("www.kestrelsoft.example", this);
  platform::gui::PlaceControl(web, units, 42, 26, 114, 8);

  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  platform::gui::PlaceControl(ok, units, 113, 41, 50, 14, 1);  // IDOK
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace console
