// The actions behind the clickable words of the service table: install,
// remove, start and stop the relay service, open its configuration page, its
// log and the ODBC data sources. Results show in message boxes only where the
// console reports them (install, remove, the stop question).
#pragma once
#include <functional>
#include <string>

#include "console/Desktop.h"
#include "console/RelayIdentity.h"
#include "platform/service/service_manager.h"

class QWidget;

namespace console {

inline constexpr const char* kMessageCaption = "GatewayConsole";

// The full path of the running program: 0, or a Windows error code.
int OwnExecutablePath(std::string& path);

class ServiceActions {
 public:
  using PathProvider = std::function<int(std::string&)>;

  ServiceActions(platform::ServiceManager& manager, Desktop& desktop, QWidget* parent = nullptr);

  // Acts by the element's id (exact, case counts); any other id does nothing.
  void OnHotElementClick(const std::string& id);

  void StartService();
  void StopService();  // asks first
  void InstallRelayService();
  void UninstallRelayService();
  // Opens http://localhost:<HTTPPort> of the service's settings.
  void OpenServiceConfigPage(const std::string& serviceName);
  void TailServiceLog();
  void OpenDataSources();

  // The port OpenServiceConfigPage uses for the service.
  static uint32_t ConfigPagePort(const std::string& serviceName);
  // Where the console's executable is looked up (tests point it elsewhere).
  void SetExecutablePathProvider(PathProvider provider) { ownPath_ = std::move(provider); }

 private:
  int Message(const char* text, unsigned flags);

  platform::ServiceManager& manager_;
  Desktop& desktop_;
  QWidget* parent_;
  PathProvider ownPath_ = OwnExecutablePath;
};

}  // namespace console
