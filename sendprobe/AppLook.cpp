/*
 * Supplies the look that all windows share: a dialog font fitted to the screen, and an application
 * icon drawn in code at three pixel sizes. SetUpApplication applies these to the whole
 * application, together with its name, version and Chinese texts.
 */
#include "sendprobe/AppLook.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include "platform/gui/ChineseTexts.h"
#include "platform/gui/DialogLayout.h"

namespace sendprobe {
namespace {

QPixmap DrawIcon(int size) {
  QPixmap pm(size, size);
  // Without the transparent fill, the pixmap's contents would be undefined outside the drawn
  // shapes.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Coordinates are written on a 16-unit grid and scaled by m. For size 32, m is 2, so the 13 x 9
  // rectangle becomes 26 x 18 pixels.
  const qreal m = size / 16.0;
  // A letter under a send arrow.
  p.setPen(QPen(QColor(0x1f, 0x4e, 0x9a), m));
  p.setBrush(QColor(0xf4, 0xf4, 0xf0));
  p.drawRect(QRectF(1.5 * m, 4 * m, 13 * m, 9 * m));
  p.drawLine(QPointF(1.5 * m, 4 * m), QPointF(8 * m, 9 * m));
  p.drawLine(QPointF(14.5 * m, 4 * m), QPointF(8 * m, 9 * m));
  // With no pen, the arrow is filled without an outline.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd2, 0x3c, 0x1e));
  const QPointF arrow[] = {{10 * m, 0.5 * m}, {15.5 * m, 3 * m}, {10 * m, 5.5 * m}};
  p.drawPolygon(arrow, 3);
  return pm;
}

}  // namespace

// Smaller where the dialog (303 x 317 units) would not fit the screen.
QFont DialogFont() {
  QFont f(QStringLiteral("Noto Sans CJK SC"), 9);
  f.setStyleHint(QFont::SansSerif);
  return platform::gui::FitDialogFont(f, 303, 317);
}

void SetUpApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("SendProbe"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
  QApplication::setFont(DialogFont());
  QApplication::setWindowIcon(AppIcon());
  platform::gui::UseChineseTexts(app);
}

QIcon AppIcon() {
  QIcon icon;
  // QIcon chooses among the added pixmaps by the size that is requested.
  icon.addPixmap(DrawIcon(16));
  icon.addPixmap(DrawIcon(32));
  icon.addPixmap(DrawIcon(48));  // the menus' and launchers' size
  return icon;
}

}  // namespace sendprobe
