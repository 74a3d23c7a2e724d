// The relay service mobrelay as a child process of a test: a copy of the
// executable in the test's folder (it writes its log and certificate beside
// itself), its settings in a registry store of that folder, a status block
// of its own name, started with "run" and stopped with SIGTERM.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relay/status/ServiceStatusBlock.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/TestSupport.h"

namespace e2e {

inline constexpr const char* kAdminPassword = "e2e-Admin-pw";
inline constexpr const char* kGatewaySecret = "gw-secret";

class RelayProcess {
 public:
  explicit RelayProcess(std::string folder);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Settings of section Parameters, written when the service starts. A key
  // set again replaces its earlier value.
  void SetNumber(const std::string& key, int32_t value);
  void SetText(const std::string& key, const std::string& value);
  void Remove(const std::string& key);
  // The usual base: log level 4, a free HTTP port, the admin password, a
  // small pool, one MT-and-MO connection to 127.0.0.1:gatewayPort.
  void SetDefaults(uint16_t gatewayPort, int smgVersion);
  // DataSource, DBUser, DBPassword, DBType "mysql".
  void SetDatabase(const std::string& dsn, const std::string& user, const std::string& password);

  // NAME=value for the service's environment, beside the test's own.
  void AddEnv(std::string entry) { env_.push_back(std::move(entry)); }
  // The verb the service is started with: "run" (the default) or "debug".
  void SetVerb(std::string verb) { verb_ = std::move(verb); }
  bool Start(std::string* error);
  // SIGTERM, then waits for the end; false on time-out (the child is then killed).
  bool Stop(std::chrono::milliseconds timeout, int* status = nullptr);
  // SIGKILL, as a crash or an operator's kill -9 would.
  void Kill() { child_.Kill(); }
  bool Running() const { return child_.Running(); }
  // Any signal (SIGHUP: "continue"); false when the process is gone.
  bool Signal(int sig) { return child_.Signal(sig); }
  // Waits for an end the process comes to by itself; *status its wait status.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr) { return child_.WaitExit(timeout, status); }
  pid_t Pid() const { return child_.Pid(); }

  uint16_t HttpPort() const { return httpPort_; }
  const std::string& Folder() const { return folder_; }
  std::string LogPath() const { return folder_ + "/mobrelay.log"; }
  std::string Log() const { return ReadFile(LogPath()); }
  // Sanitizer reports and other messages of the process.
  std::string Stderr() const { return ReadFile(folder_ + "/mobrelay.stderr"); }
  int CountLog(const std::string& text) const { return CountOccurrences(Log(), text); }
  // Waits until the log holds `text` at least n times.
  bool WaitLog(const std::string& text, int n = 1, std::chrono::milliseconds timeout = kWait) const;
  // Waits for the end of the start's initialisation ("Service mobrelay Started").
  bool WaitStarted(std::chrono::milliseconds timeout = kLongWait);

  // The status block: opened by WaitStarted (or on first use) and held, so
  // it can still be read after the stop has removed its name.
  uint32_t Status(uint32_t offset);
  int64_t StartTime();
  const std::string& StatusBlockName() const { return statusName_; }

  std::string SettingsFile() const;

 private:
  void WriteSettings() const;

  std::string folder_;
  std::string statusName_;
  uint16_t httpPort_ = 0;
  std::vector<std::pair<std::string, std::string>> values_;  // key, serialised value
  std::vector<std::string> env_;
  std::string verb_ = "run";
  ChildProcess child_;
  relay::StatusBlockReader status_;
};

}  // namespace e2e
