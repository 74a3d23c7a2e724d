// The test gateway testgw as a child process: its standard input is a pipe
// this object holds (commands), its event lines are collected from its
// standard output by a reader thread and can be awaited by kind and content.
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TestSupport.h"

namespace e2e {

// One event line: its kind and its key=value fields (values still escaped).
struct GwEvent {
  std::string kind;
  std::map<std::string, std::string> fields;

  const std::string& operator[](const std::string& key) const;
  // The value with its \xNN escapes resolved.
  std::string Text(const std::string& key) const;
  // A comma-separated list (the SUBMIT's dests), each item unescaped.
  std::vector<std::string> List(const std::string& key) const;
};

GwEvent ParseGwEvent(const std::string& line);

class GatewayProcess {
 public:
  struct Options {
    int version = 48;  // layouts of links marked MT-only or MO-only
    std::string login = "901234";
    std::string secret = "gw-secret";  // the relay's SPPassword
    unsigned reportDelayMs = 100;
    bool report = true;
    std::vector<std::string> extraArgs;
  };

  GatewayProcess() = default;
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // Starts testgw with its events file in the folder and waits for its port.
  bool Start(const Options& options, const std::string& folder, std::string* error);
  uint16_t Port() const { return port_; }

  void Command(const std::string& line);
  // "quit", then a kill if it does not end.
  void Stop();
  // Freezes the process (SIGSTOP) and waits until it is stopped: from then on
  // nothing is answered, whatever the peers send waits in its sockets.
  bool Pause();
  bool Resume();

  std::vector<GwEvent> Events(const std::string& kind) const;
  size_t Count(const std::string& kind) const;
  // Waits until `pred` holds over the events of that kind.
  bool WaitEvents(const std::string& kind, const std::function<bool(const std::vector<GwEvent>&)>& pred,
                  std::chrono::milliseconds timeout = kWait) const;
  bool WaitCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout = kWait) const;
  // Waits for one event of that kind that `match` accepts; copies it to *out.
  bool WaitEvent(const std::string& kind, const std::function<bool(const GwEvent&)>& match, GwEvent* out = nullptr,
                 std::chrono::milliseconds timeout = kWait) const;
  // Every line so far, for failure messages.
  std::string Transcript() const;

 private:
  void ReadLoop();

  ChildProcess child_;
  std::thread reader_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<GwEvent> events_;
  bool eof_ = false;
};

}  // namespace e2e
