/*
 * Paints the program's pictures with QPainter: the icon is a rounded blue square with bold white
 * letters, added at three sizes, and the banner is a blue gradient with the title over it.
 */
#include "gwsim/ui/Artwork.h"

#include <QLinearGradient>
#include <QPainter>

#include "gwsim/ui/Ddx.h"

namespace gwsim {
namespace {

QPixmap IconPixmap(int side) {
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x5f, 0xa8));
  p.setPen(Qt::NoPen);
  // Radius and letter size follow the side: at 48 pixels the radius is 8 and the letters are 19
  // pixels high, since 48*4/10 is 19 in integer arithmetic.
  p.drawRoundedRect(QRectF(0, 0, side, side), side / 6.0, side / 6.0);
  p.setPen(Qt::white);
  QFont f = DialogFont();
  f.setBold(true);
  f.setPixelSize(side * 4 / 10);
  p.setFont(f);
  p.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("GW"));
  return pm;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  icon.addPixmap(IconPixmap(16));
  icon.addPixmap(IconPixmap(32));
  icon.addPixmap(IconPixmap(48));
  return icon;
}

QPixmap BannerPixmap(const QSize& size) {
  // expandedTo keeps the pixmap at least 1 x 1, so an empty size still gives a picture to paint
  // on.
  QPixmap pm(size.expandedTo(QSize(1, 1)));
  QPainter p(&pm);
  QLinearGradient g(0, 0, pm.width(), 0);
  g.setColorAt(0, QColor(0x1f, 0x5f, 0xa8));
  g.setColorAt(1, QColor(0x8c, 0xc4, 0xf0));
  p.fillRect(pm.rect(), g);
  p.setPen(Qt::white);
  QFont f = DialogFont();
  f.setBold(true);
  f.setPixelSize(std::max(8, pm.height() / 2));
  p.setFont(f);
  p.drawText(pm.rect().adjusted(pm.height() / 2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
             QStringLiteral("gwsim  CMPP 3.0 网关模拟器"));
  return pm;
}

}  // namespace gwsim
