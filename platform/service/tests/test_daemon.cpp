// Test daemon for the service manager: service_test_daemon <marker> [--ignore-term] [args...]
// Appends "started <pid>", its working folder and its arguments to <marker>,
// then waits for SIGTERM and appends "stopped <pid>". With --ignore-term it
// never stops by itself.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool ignoreTerm = argc > 2 && std::strcmp(argv[2], "--ignore-term") == 0;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Settled before the marker says "started", so a test never signals too early.
  if (ignoreTerm) signal(SIGTERM, SIG_IGN);
  else sigprocmask(SIG_BLOCK, &term, nullptr);
  {
    std::ofstream marker(argv[1], std::ios::app);
    char cwd[PATH_MAX] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    marker << "cwd " << cwd << "\n";
    for (int i = 2; i < argc; ++i) marker << "arg " << argv[i] << "\n";
    marker << "started " << getpid() << "\n";
  }
  if (ignoreTerm) {
    for (;;) pause();
  }
  int sig = 0;
  sigwait(&term, &sig);
  std::ofstream(argv[1], std::ios::app) << "stopped " << getpid() << "\n";
  return 0;
}
