/*
 * Builds the about box from a dialog font and base units derived from it, then sizes the dialog
 * and places an icon, a version label and an OK button in those units. Clicking the button accepts
 * the dialog.
 */
#include "sendprobe/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "platform/gui/DialogLayout.h"
#include "sendprobe/AppLook.h"
#include "sendprobe/Resource.h"

namespace sendprobe {

using platform::gui::PlaceControl;

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QString::number(IDD_ABOUTBOX));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(DialogFont());
  setWindowTitle(QStringLiteral("关于 SendProbe"));
  // The base units are computed from font(), so setFont above must come first, or every size below
  // would follow the previous font.
  const platform::gui::BaseUnits u = platform::gui::DialogBaseUnits(font());
  platform::gui::SizeDialog(this, u, 170, 62);

  auto* icon = new QLabel(this);
  icon->setPixmap(AppIcon().pixmap(32, 32));
  icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  PlaceControl(icon, u, 14, 14, 21, 20);

  auto* text = new QLabel(QStringLiteral("SendProbe，1.0 版"), this);
  PlaceControl(text, u, 42, 14, 114, 8);

  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  PlaceControl(ok, u, 113, 41, 50, 14, IDOK_BUTTON);
  // As the default button, it is triggered by Enter.
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace sendprobe
