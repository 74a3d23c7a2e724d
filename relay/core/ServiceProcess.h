// The service framework's process side: runs a service in the foreground the
// way the service manager starts it, turning SIGTERM/SIGINT into the stop and
// SIGHUP into "continue" (a re-initialisation with "Restarted").
#pragma once
#include <string>

namespace relay {

class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;

  // The service start; false ends the process before Main runs. A false
  // result must leave nothing running (the service stops what it started).
  virtual bool OnStart() = 0;
  // The main thread's wait; returns once the stop has signalled it.
  virtual void Main() = 0;
  // The stop, on the control thread; only after a successful OnStart.
  virtual void OnStop() = 0;
  virtual bool Initialise(const std::string& reason) = 0;
  // Called on the control thread as soon as a stop signal arrives, also
  // while OnStart or an initialisation still runs: it must only raise flags
  // that cut their waits short, never block.
  virtual void RequestStop() = 0;

  // Blocks the control signals for every thread the service will start, runs
  // OnStart, Main and, on a signal, OnStop; returns the process exit code
  // (1 when the start failed). Must be called before any other thread is
  // created.
  int RunForeground();

  // Ends the process through the normal stop (a failed re-initialisation).
  static void RequestTermination();

  bool DebugMode() const { return debugMode_; }
  void SetDebugMode(bool on) { debugMode_ = on; }

 private:
  bool debugMode_ = false;
};

}  // namespace relay
