// Writes one size of a dialog program's icon as PNG, for the desktop's menu:
//   render_icon gwsim|sendprobe SIZE OUT.png    the icon the program draws
//   render_icon FILE.ico SIZE OUT.png           one image of an icon file
// Fails when the icon has no image of exactly that size, so the menu never
// shows a scaled copy.
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "gwsim/ui/Artwork.h"
#include "sendprobe/AppLook.h"

namespace {

QImage FromIcon(const QIcon& icon, int size) {
  for (const QSize& s : icon.availableSizes())
    if (s == QSize(size, size)) return icon.pixmap(s).toImage();
  return {};
}

QImage FromFile(const QString& path, int size) {
  QImageReader reader(path);
  do {
    QImage image = reader.read();
    if (image.size() == QSize(size, size)) return image;
  } while (reader.jumpToNextImage());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon gwsim|sendprobe|FILE.ico SIZE OUT.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString what = QString::fromLocal8Bit(argv[1]);
  const int size = std::atoi(argv[2]);
  QImage image;
  if (what == QLatin1String("gwsim")) image = FromIcon(gwsim::ProgramIcon(), size);
  else if (what == QLatin1String("sendprobe")) image = FromIcon(sendprobe::AppIcon(), size);
  else image = FromFile(what, size);
  if (image.isNull()) {
    std::fprintf(stderr, "render_icon: %s has no %dx%d image\n", argv[1], size, size);
    return 1;
  }
  if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "render_icon: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
