// Stands in for the relay service in the console's tests: "fake_relay run"
// waits for SIGTERM and ends.
#include <signal.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  int sig = 0;
  sigwait(&term, &sig);
  return 0;
}
