/*
 * Builds the about box in dialog base units taken from the shared dialog font: a program icon, a
 * version label and a default OK button that accepts the dialog, each placed by PlaceControl.
 */
#include "gwsim/ui/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "gwsim/ui/Artwork.h"
#include "gwsim/ui/Ddx.h"
#include "platform/gui/DialogLayout.h"

namespace gwsim {

using platform::gui::PlaceControl;

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setFont(DialogFont());
  setWindowTitle(QStringLiteral("关于 gwsim"));
  const auto u = platform::gui::DialogBaseUnits(font());
  platform::gui::SizeDialog(this, u, 235, 55);

  auto* icon = new QLabel(this);
  PlaceControl(icon, u, 11, 17, 20, 20);
  // The pixmap is taken at the label's size, so this must come after PlaceControl, which fixes
  // that size.
  icon->setPixmap(ProgramIcon().pixmap(icon->size()));
  auto* version = new QLabel(QStringLiteral("gwsim 1.1 版"), this);
  PlaceControl(version, u, 40, 10, 119, 8);
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  PlaceControl(ok, u, 178, 7, 50, 16, 1);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace gwsim
