#include "relay/core/ServiceProcess.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace relay {
namespace {

// A failed re-initialisation ends the process with a failure code.
std::atomic<bool> g_terminationRequested{false};

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The start's outcome, handed from the main thread to the control thread.
class StartOutcome {
 public:
  enum State { kStarting, kRunning, kFailed };
  void Set(State s) {
    {
      std::lock_guard<std::mutex> g(m_);
      state_ = s;
    }
    cv_.notify_all();
  }
  State Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return state_ != kStarting; });
    return state_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = kStarting;
};

}  // namespace

int ServiceProcess::RunForeground() {
  sigset_t set = ControlSignals();
  // Every thread started from here on inherits the mask, so only the control
  // thread below ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The control thread runs from the first moment, so a stop during the
  // start (a gateway that refuses every login, a database that does not
  // answer) cuts the start short instead of waiting behind it.
  StartOutcome outcome;
  std::thread control([this, set, &outcome] {
    // "Continue" re-initialises on a thread of its own, as a stored form
    // does on its HTTP thread, so that a stop signal is still taken while a
    // re-initialisation runs; the initialisation lock orders them.
    std::vector<std::thread> continues;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (outcome.Wait() != StartOutcome::kRunning) break;
        continues.emplace_back([this] {
          if (!Initialise("Restarted")) RequestTermination();
        });
        continue;
      }
      RequestStop();
      if (outcome.Wait() == StartOutcome::kRunning) {
        for (std::thread& t : continues) t.join();
        continues.clear();
        OnStop();
      }
      break;
    }
    for (std::thread& t : continues) t.join();
  });

  const bool started = OnStart();
  outcome.Set(started ? StartOutcome::kRunning : StartOutcome::kFailed);
  if (!started) {
    // Wakes a control thread still waiting for a signal; one that has taken
    // its signal already has returned and leaves this one pending, blocked.
    pthread_kill(control.native_handle(), SIGTERM);
    control.join();
    return 1;
  }
  Main();
  control.join();
  return g_terminationRequested.load() ? 1 : 0;
}

void ServiceProcess::RequestTermination() {
  g_terminationRequested = true;
  kill(getpid(), SIGTERM);
}

}  // namespace relay
