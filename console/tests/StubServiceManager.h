// A service manager that reports whatever state a test sets and records the
// calls made to it.
#pragma once
#include <string>
#include <vector>

#include "platform/service/service_manager.h"

namespace console_test {

class StubServiceManager : public platform::ServiceManager {
 public:
  int queryResult = platform::service_error::kDoesNotExist;
  platform::ServiceState state = platform::ServiceState::NotInstalled;
  int result = 0;  // of install, remove, start and stop
  std::vector<std::string> calls;

  int Install(const std::string& name, const std::string&, const std::string& executable,
              const std::vector<std::string>&) override {
    calls.push_back("install " + name + " " + executable);
    return result;
  }
  int Remove(const std::string& name) override {
    calls.push_back("remove " + name);
    return result;
  }
  int Start(const std::string& name) override {
    calls.push_back("start " + name);
    return result;
  }
  int Stop(const std::string& name, unsigned waitMs) override {
    calls.push_back("stop " + name + " " + std::to_string(waitMs));
    return result;
  }
  int Query(const std::string&, platform::ServiceStatus& status) override {
    status.state = state;
    return queryResult;
  }
  const char* BackendName() const override { return "stub"; }
};

}  // namespace console_test
