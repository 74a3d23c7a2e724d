/*
 * Lays out widgets in dialog units derived from a font's letter metrics. DialogBaseUnits measures
 * the font, and DialogRect scales unit coordinates to pixels for placing controls and sizing
 * dialogs. FitDialogFont shrinks a font until the dialog fits on the primary screen.
 */
#include "platform/gui/DialogLayout.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QWidget>

namespace platform::gui {

BaseUnits DialogBaseUnits(const QFont& font) {
  QFontMetrics fm(font);
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  int total = fm.horizontalAdvance(letters);
  BaseUnits u;
  // The result is half the average letter width, rounded. For example, total 312 gives 12 per
  // letter, then (12+1)/2 = 6.
  u.x = (total / 26 + 1) / 2;
  u.y = fm.height();
  if (u.x <= 0) u.x = 1;
  if (u.y <= 0) u.y = 1;
  return u;
}

QRect DialogRect(const BaseUnits& u, int x, int y, int width, int height) {
  // Horizontal units are quarters of u.x and vertical units are eighths of u.y. With u.x 6 and u.y
  // 16, width 100 gives 150 px and height 50 gives 100 px.
  return QRect(x * u.x / 4, y * u.y / 8, width * u.x / 4, height * u.y / 8);
}

void PlaceControl(QWidget* widget, const BaseUnits& u, int x, int y, int width, int height, int id) {
  widget->setGeometry(DialogRect(u, x, y, width, height));
  if (id != 0) widget->setObjectName(QString::number(id));
}

void SizeDialog(QWidget* dialog, const BaseUnits& u, int width, int height) {
  QRect r = DialogRect(u, 0, 0, width, height);
  dialog->setFixedSize(r.width(), r.height());
}

QFont FitDialogFont(QFont font, int width, int height) {
  QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
  // Without a GUI application, or with a pixel-sized font, the font comes back unchanged.
  if (screen == nullptr || font.pointSizeF() <= 0) return font;
  const QRect avail = screen->availableGeometry();
  constexpr int kFrame = 40;  // title bar and borders, which the window manager adds
  constexpr double kSmallest = 5.0;
  for (;;) {
    const QRect need = DialogRect(DialogBaseUnits(font), 0, 0, width, height);
    if ((need.width() <= avail.width() && need.height() + kFrame <= avail.height()) || font.pointSizeF() <= kSmallest)
      return font;
    // The font shrinks by 5% each round but never below 5 points, so the loop ends once the dialog
    // fits or the font reaches 5 points.
    font.setPointSizeF(std::max(kSmallest, font.pointSizeF() * 0.95));
  }
}

}  // namespace platform::gui
