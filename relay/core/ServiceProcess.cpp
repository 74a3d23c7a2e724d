#include "relay/core/ServiceProcess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace relay {
namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int ServiceProcess::RunForeground() {
  sigset_t set = ControlSignals();
  // Every thread started from here on inherits the mask, so only the control
  // thread below ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // A signal that arrives during the start stays pending until the control
  // thread takes it.
  if (!OnStart()) return 1;

  std::thread control([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (!Initialise("Restarted")) {
          OnStop();
          return;
        }
        continue;
      }
      OnStop();
      return;
    }
  });
  Main();
  control.join();
  return 0;
}

void ServiceProcess::RequestTermination() { kill(getpid(), SIGTERM); }

}  // namespace relay
