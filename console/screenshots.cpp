// GatewayConsole_screenshots <folder>: pictures of every window of
// GatewayConsole, rendered offscreen, for the documentation
// (scripts/screenshots.sh). The service manager works in a scratch folder,
// so the page shows the relay as not installed; the stop question is asked
// and declined.
#include <stdlib.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <cstdio>

#include "console/Desktop.h"
#include "console/GatewayConsoleDlg.h"
#include "platform/gui/ChineseTexts.h"
#include "platform/gui/Screenshot.h"
#include "platform/htmldialog/ResourceScheme.h"
#include "platform/service/service_manager.h"

int main(int argc, char** argv) {
  const QString folder = platform::gui::ScreenshotFolderArgument(argc, argv);
  if (folder.isEmpty()) return 2;
  QTemporaryDir scratch;
  if (!scratch.isValid()) return 1;
  setenv("KESTREL_SERVICE_ROOT", scratch.filePath("services").toLocal8Bit().constData(), 1);
  setenv("KESTREL_REGISTRY_ROOT", scratch.filePath("registry").toLocal8Bit().constData(), 1);
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::htmldialog::RegisterResourceScheme();
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName("GatewayConsole");
  platform::gui::UseChineseTexts(app);
  platform::gui::ScreenshotFolder shots(folder);

  auto manager = platform::CreateServiceManager();
  console::QtDesktop desktop;
  console::CGatewayConsoleDlg dlg(*manager, desktop, nullptr,
                                  "Global\\KESTREL_CONSOLE_SCREENSHOTS_" + std::to_string(getpid()));
  dlg.show();
  // The page, its first refresh and the first tick of the memory figures.
  QElapsedTimer t;
  t.start();
  while (!(dlg.IsPageLoaded() && dlg.IsEventSinkReady()) && t.elapsed() < 60000)
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  shots.Window(&dlg, "console-main.png");  // once more below; this one lets the page settle
  const QSize first = dlg.size();
  dlg.resize(platform::gui::WithinScreen(&dlg, first * 5 / 4));
  QApplication::processEvents();
  shots.Window(&dlg, "console-main-resized.png");
  dlg.resize(first);
  shots.Window(&dlg, "console-main.png");
  shots.Modal("console-about.png", [&] { dlg.View()->actions().front()->trigger(); });
  shots.Modal("console-message.png", [&] { dlg.Actions().StopService(); });
  dlg.reject();
  return shots.ExitCode();
}
