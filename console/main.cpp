// GatewayConsole: installs, starts and stops the relay service and shows its
// counters beside the machine's memory and disks.
#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "console/GatewayConsoleApp.h"
#include "platform/gui/ChineseTexts.h"
#include "platform/htmldialog/ResourceScheme.h"

int main(int argc, char** argv) {
  // The browser's sandbox cannot run as root, and installing a service needs
  // root; the window shows nothing but the program's own page.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::htmldialog::RegisterResourceScheme();
  QApplication app(argc, argv);
  platform::gui::UseChineseTexts(app);
  console::CGatewayConsoleApp theApp;
  return theApp.InitInstance() ? app.exec() : 0;
}
