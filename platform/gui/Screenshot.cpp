#include "platform/gui/Screenshot.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace platform::gui {
namespace {

constexpr int kSettleMs = 300;
constexpr int kModalWaitMs = 10000;

void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

void CloseModal(QWidget* modal) {
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    QAbstractButton* b = box->escapeButton();
    if (b == nullptr) b = box->defaultButton();
    if (b != nullptr) {
      b->click();
      return;
    }
  }
  if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  else modal->close();
}

}  // namespace

bool SaveWindow(QWidget* window, const QString& path) {
  Settle(kSettleMs);
  return window->grab().save(path, "PNG");
}

bool SaveModal(const QString& path, const std::function<void()>& open) {
  bool saved = false;
  bool seen = false;
  QElapsedTimer waited;
  waited.start();
  QTimer poll;
  poll.setInterval(50);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
      if (waited.elapsed() > kModalWaitMs) poll.stop();
      return;
    }
    poll.stop();
    seen = true;
    saved = SaveWindow(modal, path);
    CloseModal(modal);
  });
  poll.start();
  open();
  poll.stop();
  return seen && saved;
}

ScreenshotFolder::ScreenshotFolder(const QString& path) : dir_(path) { QDir().mkpath(path); }

void ScreenshotFolder::Count(bool saved, const QString& name) {
  if (saved) return;
  std::fprintf(stderr, "%s: %s not saved\n", qPrintable(QCoreApplication::applicationName()), qPrintable(name));
  ++failed_;
}

void ScreenshotFolder::Window(QWidget* window, const QString& name) {
  Count(SaveWindow(window, dir_.filePath(name)), name);
}

void ScreenshotFolder::Modal(const QString& name, const std::function<void()>& open) {
  Count(SaveModal(dir_.filePath(name), open), name);
}

QString ScreenshotFolderArgument(int argc, char** argv) {
  if (argc == 2 && argv[1][0] != '\0') return QString::fromLocal8Bit(argv[1]);
  std::fprintf(stderr, "usage: %s <folder>\n", argc > 0 ? argv[0] : "screenshots");
  return {};
}

}  // namespace platform::gui
