/*
 * Turns a clicked element id into a service action. Start, stop, install and remove go through the
 * service manager. Install builds the relay's path beside the console's own executable, which it
 * finds through a replaceable path provider. The configuration page's port comes from the
 * service's settings key, and the log viewer, the data-source administrator and the browser are
 * reached through the desktop.
 */
#include "console/ServiceActions.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "console/RegistryPath.h"
#include "console/StatusView.h"
#include "platform/gui/MessageBox.h"

namespace console {

namespace gui = platform::gui;

namespace {

// Puts the service name in place of the first %s of kSettingsKeyFormat, so "mobrelay" gives a key
// ending in \mobrelay\CurrentVersion\Parameters.
std::string SettingsKey(const std::string& serviceName) {
  const std::string format = kSettingsKeyFormat;
  const size_t at = format.find("%s");
  std::string key = format.substr(0, at);
  key.append(serviceName);
  key.append(format, at + 2, std::string::npos);
  return key;
}

// Puts the code in place of the first %d; each format passed here holds one.
std::string WithCode(const char* format, int code) {
  std::string text = format;
  text.replace(text.find("%d"), 2, std::to_string(code));
  return text;
}

}  // namespace

int OwnExecutablePath(std::string& path) {
  char buf[PATH_MAX];
  // readlink writes no terminator. A result that fills all but the last byte may have been cut
  // short, so it is reported as too small a buffer rather than kept.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    int err = errno;
    if (err == ENOENT) return 2;                  // ERROR_FILE_NOT_FOUND
    if (err == EACCES || err == EPERM) return 5;  // ERROR_ACCESS_DENIED
    return 1359;                                  // ERROR_INTERNAL_ERROR
  }
  if (n >= static_cast<ssize_t>(sizeof buf - 1)) return 122;  // ERROR_INSUFFICIENT_BUFFER
  path.assign(buf, static_cast<size_t>(n));
  return 0;
}

ServiceActions::ServiceActions(platform::ServiceManager& manager, Desktop& desktop, QWidget* parent)
    : manager_(manager), desktop_(desktop), parent_(parent) {}

int ServiceActions::Message(const char* text, unsigned flags) {
  return gui::ShowMessageBox(parent_, QString::fromUtf8(text), kMessageCaption, flags);
}

void ServiceActions::OnHotElementClick(const std::string& id) {
  if (id == "cmpp_start") StartService();
  else if (id == "cmpp_stop") StopService();
  else if (id == "cmpp_conf") OpenServiceConfigPage(kServiceName);
  else if (id == "cmpp_install") InstallRelayService();
  else if (id == "cmpp_deinstall") UninstallRelayService();
  else if (id == "cmpp_taillog") TailServiceLog();
  else if (id == "cmpp_datasource") OpenDataSources();
}

void ServiceActions::StartService() {
  // The next refresh shows how it went.
  manager_.Start(kServiceName);
}

void ServiceActions::StopService() {
  if (gui::ShowMessageBox(parent_, QString::fromUtf8("停止服务?"), kMessageCaption,
                          gui::MB_ICONQUESTION | gui::MB_YESNO) != gui::IDYES)
    return;
  manager_.Stop(kServiceName, 0);
}

void ServiceActions::InstallRelayService() {
  std::string self;
  // On failure the provider's code is shown and nothing is installed.
  if (int rc = ownPath_(self)) {
    Message(WithCode("服务安装失败, 错误码: %d!", rc).c_str(), gui::MB_ICONINFORMATION);
    return;
  }
  // The service manager takes the path as one argument: blanks need no quoting.
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string image = folder + "/" + kRelayExecutable;
  int rc = manager_.Install(kServiceName, kServiceName, image, {"run"});
  if (rc == platform::service_error::kSuccess) Message("安装服务成功！", gui::MB_OK);
  else Message(WithCode("安装服务失败, 错误码: %d!", rc).c_str(), gui::MB_ICONINFORMATION);
}

void ServiceActions::UninstallRelayService() {
  int rc = manager_.Remove(kServiceName);
  if (rc == platform::service_error::kSuccess) Message("卸载服务成功！", gui::MB_OK);
  else Message(WithCode("卸载服务失败, 错误码: %d!", rc).c_str(), gui::MB_ICONINFORMATION);
}

uint32_t ServiceActions::ConfigPagePort(const std::string& serviceName) {
  // The default is 8900 only for the relay's own name, compared without regard to case; other
  // services default to 0.
  const uint32_t defaultPort = strcasecmp(serviceName.c_str(), kServiceName) == 0 ? 8900 : 0;
  CRegistryPath path;
  path.SetRoot(platform::registry::HKEY_LOCAL_MACHINE);
  // Opened with full access, as an administrator would: others get the default.
  if (!path.OpenPath(SettingsKey(serviceName), false)) return defaultPort;
  uint32_t port = path.ReadNumber(defaultPort, "HTTPPort");
  // A stored 0 also falls back, so e.g. an HTTPPort of 0 for mobrelay opens port 8900.
  return port != 0 ? port : defaultPort;
}

void ServiceActions::OpenServiceConfigPage(const std::string& serviceName) {
  desktop_.OpenUrl("http://localhost:" + std::to_string(ConfigPagePort(serviceName)));
}

void ServiceActions::TailServiceLog() {
  // The log is named from the current folder, as the viewer is started there.
  for (const char* terminal : {"x-terminal-emulator", "xterm"}) {
    std::string program = desktop_.FindProgram(terminal);
    if (program.empty()) continue;
    desktop_.StartProgram(program, {"-e", "tail", "-f", kLogFileName}, "");
    return;
  }
}

void ServiceActions::OpenDataSources() {
  // Tried in this order; the first one found starts with no arguments.
  for (const char* admin : {"ODBCManageDataSourcesQ5", "ODBCManageDataSourcesQ4"}) {
    std::string program = desktop_.FindProgram(admin);
    if (program.empty()) continue;
    desktop_.StartProgram(program, {}, "");
    return;
  }
  // Without an administrator program: the system data sources in the desktop's editor.
  const char* dir = std::getenv("ODBCSYSINI");
  // An unset or empty ODBCSYSINI gives /etc/odbc.ini.
  std::string folder = dir != nullptr && *dir != '\0' ? dir : "/etc";
  desktop_.OpenFile(folder + "/odbc.ini");
}

}  // namespace console
