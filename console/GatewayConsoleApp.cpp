/*
 * Builds the service manager and the desktop as locals, runs the console window modally over them,
 * and ends the program once the window closes.
 */
#include "console/GatewayConsoleApp.h"

#include <QCoreApplication>

#include "console/Desktop.h"
#include "console/GatewayConsoleDlg.h"
#include "platform/service/service_manager.h"

namespace console {

bool CGatewayConsoleApp::InitInstance() {
  QCoreApplication::setApplicationName("GatewayConsole");
  auto manager = platform::CreateServiceManager();
  QtDesktop desktop;
  CGatewayConsoleDlg dlg(*manager, desktop);
  dlg.exec();
  return false;
}

}  // namespace console
