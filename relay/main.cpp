// mobrelay: the relay service's program. The verbs install, remove, start,
// stop and status go through the service manager; run is what the service
// manager starts; debug runs in the foreground with log level 3 and shows
// the log on the terminal too.
#include <pwd.h>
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
// Passed to Stop as its wait in milliseconds: 90000 ms is 90 seconds.
constexpr unsigned kStopWaitMs = 90000;

void Usage(FILE* to) {
  std::fprintf(to,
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

// Prints the manager's text for the code and turns the code into the exit status: 0 stays 0, and
// any other code gives 1.
int Report(int code) {
  std::printf("%s\n", platform::ServiceResultText(code).c_str());
  return code == 0 ? 0 : 1;
}

// The result of a verb of the service manager, with what to do when no
// service is registered there.
int ReportVerb(const platform::ServiceManager& manager, int code) {
  const int rc = Report(code);
  // The hint appears only for a missing service under a backend other than systemd, and it names
  // the place that Location() gives.
  if (code == platform::service_error::kDoesNotExist && std::strcmp(manager.BackendName(), "systemd") != 0)
    std::printf("systemd does not run here, and no %s is registered with the built-in service manager (%s).\n"
                "Register one with \"mobrelay install\", or run the relay in the foreground as its user under\n"
                "a supervisor of your own (see mobrelay(8)).\n",
                kServiceName, manager.Location(kServiceName).c_str());
  return rc;
}

// The package's system user: the relay runs as that account when it exists.
std::string PackageUser() {
  passwd pw{}, *found = nullptr;
  char buf[4096];
  // A failed lookup or a missing account gives an empty name, which install's message reports as
  // the installing user.
  if (getpwnam_r(kServiceName, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return kServiceName;
  return {};
}

std::string ReadSecret(const char* prompt) {
  bool tty = isatty(STDIN_FILENO) != 0;
  termios old{};
  // Echo is turned off only on a terminal; piped input is read as it comes, with no prompt.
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
  // Drops a CR left by a CRLF line end, so the stored password does not end with it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetAdminPasswordVerb() {
  std::string pw = ReadSecret("New password: ");
  // The second prompt comes only on a terminal; a piped password is taken once.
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
  // With no verb, usage goes to standard error and the exit code is 2. When help is asked for,
  // usage goes to standard output and the exit code is 0.
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    Usage(stdout);
    return 0;
  }
  // run and debug differ only in echo and debug mode. Both stay in the foreground, and
  // RunForeground's result becomes the exit status.
  if (verb == "run" || verb == "debug") {
    // In the debug mode the log also shows on the terminal.
    relay::SetLogEcho(verb == "debug");
    // Echo is already set here, so any line the service logs from its construction on is echoed
    // too.
    relay::MOBRELAY service;
    service.SetDebugMode(verb == "debug");
    return service.RunForeground();
  }
  if (verb == "set-admin-password") return SetAdminPasswordVerb();
  if (verb == "control") {
    relay::MOBRELAY::OnControl();
    return 0;
  }

  // Only the remaining verbs need a service manager; run, debug, set-admin-password and control
  // return before one is created.
  auto manager = platform::CreateServiceManager();
  if (verb == "install") {
    std::error_code ec;
    // The program's own path from /proc/self/exe, so the service runs this binary wherever it was
    // started from. On failure ec is set and exe is empty.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    manager->SetRunAs(PackageUser());
    const int rc = manager->Install(kServiceName, kServiceName, exe, {"run"});
    // On failure, the manager's last message, if any, goes to standard error before the result
    // text.
    if (rc == 0)
      std::printf("Registered the service %s with the %s service manager (%s): it runs \"%s run\" in %s as %s,\n"
                  "started on demand (\"mobrelay start\"), not at boot.\n",
                  kServiceName, manager->BackendName(), manager->Location(kServiceName).c_str(), exe.c_str(),
                  std::filesystem::path(exe).parent_path().c_str(),
                  manager->RunAs().empty() ? "the installing user (no user mobrelay exists)"
                                            : ("user " + manager->RunAs()).c_str());
    else if (!manager->LastMessage().empty())
      std::fprintf(stderr, "%s\n", manager->LastMessage().c_str());
    return Report(rc);
  }
  if (verb == "remove") return ReportVerb(*manager, manager->Remove(kServiceName));
  if (verb == "start") return ReportVerb(*manager, manager->Start(kServiceName));
  if (verb == "stop") return ReportVerb(*manager, manager->Stop(kServiceName, kStopWaitMs));
  if (verb == "status") {
    platform::ServiceStatus st;
    int rc = manager->Query(kServiceName, st);
    // A failed query is reported like the other verbs, including the hint for a missing service.
    if (rc != 0) return ReportVerb(*manager, rc);
    std::printf("%s: %s", kServiceName, platform::ServiceStateName(st.state));
    // The pid is printed only when the manager gave a nonzero one.
    if (st.pid != 0) std::printf(" (pid %d)", st.pid);
    std::printf("\n");
    return 0;
  }
  // An unknown verb prints usage to standard error and exits 2, the same as no verb at all.
  Usage(stderr);
  return 2;
}
