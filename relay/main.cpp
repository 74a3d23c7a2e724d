// mobrelay: the relay service's program. The verbs install, remove, start,
// stop and status go through the service manager; run is what the service
// manager starts; debug runs in the foreground with log level 3 and shows
// the log on the terminal too.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/service/service_manager.h"
#include "relay/core/Mobrelay.h"
#include "relay/log/Log.h"
#include "relay/settings/AdminPassword.h"

namespace {

constexpr const char* kServiceName = "mobrelay";
constexpr unsigned kStopWaitMs = 90000;

void Usage() {
  std::fprintf(stderr,
               "usage: mobrelay <verb>\n"
               "  install             register the service (started on demand)\n"
               "  remove              unregister the service\n"
               "  start | stop        start or stop the installed service\n"
               "  status              show the service's state\n"
               "  run                 run the service in the foreground (what the service manager starts)\n"
               "  debug               run in the foreground with log level 3, the log also on the terminal\n"
               "  set-admin-password  set the configuration pages' password (read from standard input)\n"
               "  control             open the configuration page in the browser\n");
}

int Report(int code) {
  std::printf("%s\n", platform::ServiceResultText(code).c_str());
  return code == 0 ? 0 : 1;
}

std::string ReadSecret(const char* prompt) {
  bool tty = isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetAdminPasswordVerb() {
  std::string pw = ReadSecret("New password: ");
  if (isatty(STDIN_FILENO) && ReadSecret("Repeat it: ") != pw) {
    std::fprintf(stderr, "The passwords differ; nothing was stored.\n");
    return 1;
  }
  std::string error;
  long rc = relay::SetAdminPassword(pw, &error);
  if (rc != 0) {
    std::fprintf(stderr, "Could not store the password (%ld): %s\n", rc, error.c_str());
    // The package gives the settings to the service's user, whose they stay.
    if (rc == 5 && geteuid() == 0)
      std::fprintf(stderr, "The settings belong to the service's user: runuser -u mobrelay -- mobrelay set-admin-password\n");
    return 1;
  }
  std::printf("The administrator password is set.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  const std::string verb = argv[1];
  if (verb == "run" || verb == "debug") {
    // In the debug mode the log also shows on the terminal.
    relay::SetLogEcho(verb == "debug");
    relay::MOBRELAY service;
    service.SetDebugMode(verb == "debug");
    return service.RunForeground();
  }
  if (verb == "set-admin-password") return SetAdminPasswordVerb();
  if (verb == "control") {
    relay::MOBRELAY::OnControl();
    return 0;
  }

  auto manager = platform::CreateServiceManager();
  if (verb == "install") {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return Report(manager->Install(kServiceName, kServiceName, exe, {"run"}));
  }
  if (verb == "remove") return Report(manager->Remove(kServiceName));
  if (verb == "start") return Report(manager->Start(kServiceName));
  if (verb == "stop") return Report(manager->Stop(kServiceName, kStopWaitMs));
  if (verb == "status") {
    platform::ServiceStatus st;
    int rc = manager->Query(kServiceName, st);
    if (rc != 0) return Report(rc);
    std::printf("%s: %s", kServiceName, platform::ServiceStateName(st.state));
    if (st.pid != 0) std::printf(" (pid %d)", st.pid);
    std::printf("\n");
    return 0;
  }
  Usage();
  return 2;
}
