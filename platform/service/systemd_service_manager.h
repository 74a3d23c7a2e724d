// The service manager on machines that run systemd: install writes a unit
// file, everything else goes through systemctl (run without a shell).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace platform {

// The unit that Install writes: the service runs `executable` with
// `arguments` in the executable's folder (as `user` when one is given),
// restarts on failure and gets time
// enough for an orderly stop. Values are escaped for the unit syntax.
std::string SystemdUnitText(const std::string& displayName, const std::string& executable,
                            const std::vector<std::string>& arguments,
                            const std::string& user = {});

// One word of an ExecStart= line: '%' and '$' doubled, quoted when needed.
std::string SystemdExecWord(const std::string& word);

class SystemdServiceManager : public ServiceManager {
 public:
  // Runs a command given as argv and fills its output; returns the exit status or -1.
  using CommandRunner = std::function<int(const std::vector<std::string>& argv, std::string& output)>;

  static constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

  // The defaults are the real unit folder and systemctl; tests pass their own.
  explicit SystemdServiceManager(std::string unitDir = kDefaultUnitDir, CommandRunner runner = {});

  int Install(const std::string& name, const std::string& displayName, const std::string& executable,
              const std::vector<std::string>& arguments) override;
  int Remove(const std::string& name) override;
  int Start(const std::string& name) override;
  int Stop(const std::string& name, unsigned waitMs) override;
  int Query(const std::string& name, ServiceStatus& status) override;
  const char* BackendName() const override { return "systemd"; }
  std::string Location(const std::string& name) const override { return UnitPath(name); }

  std::string UnitPath(const std::string& name) const { return unitDir_ + "/" + name + ".service"; }

 private:
  // What systemd knows about the unit.
  struct UnitState {
    bool loaded = false;  // a unit file exists for it (LoadState other than not-found)
    bool active = false;  // a process of it still runs (activating, active, reloading, deactivating)
    ServiceStatus status;
  };

  int Fail(int code, std::string message);
  int Systemctl(std::vector<std::string> args, std::string& output);
  int ReadUnitState(const std::string& name, UnitState& state);
  int CheckRoot(const char* what);

  std::string unitDir_;
  CommandRunner runner_;
};

}  // namespace platform
