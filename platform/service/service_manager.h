// The service control manager: install, remove, start, stop and query a system
// service, with the Windows result codes the callers report.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// Windows system error codes returned by the service calls.
namespace service_error {
inline constexpr int kSuccess = 0;                 // ERROR_SUCCESS
inline constexpr int kFileNotFound = 2;            // ERROR_FILE_NOT_FOUND: the executable is missing
inline constexpr int kPathNotFound = 3;            // ERROR_PATH_NOT_FOUND: its folder is missing
inline constexpr int kAccessDenied = 5;            // ERROR_ACCESS_DENIED
inline constexpr int kInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
inline constexpr int kDiskFull = 112;              // ERROR_DISK_FULL
inline constexpr int kInvalidName = 123;           // ERROR_INVALID_NAME
inline constexpr int kBadExeFormat = 193;          // ERROR_BAD_EXE_FORMAT
inline constexpr int kRequestTimeout = 1053;       // ERROR_SERVICE_REQUEST_TIMEOUT: stop wait ran out
inline constexpr int kAlreadyRunning = 1056;       // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr int kDoesNotExist = 1060;         // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr int kNotActive = 1062;            // ERROR_SERVICE_NOT_ACTIVE
inline constexpr int kProcessAborted = 1067;       // ERROR_PROCESS_ABORTED: the manager could not start it
inline constexpr int kMarkedForDelete = 1072;      // ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr int kExists = 1073;               // ERROR_SERVICE_EXISTS
inline constexpr int kInternalError = 1359;        // ERROR_INTERNAL_ERROR: any other failure
}  // namespace service_error

enum class ServiceState { NotInstalled, Stopped, StartPending, Running, StopPending };

struct ServiceStatus {
  ServiceState state = ServiceState::NotInstalled;
  int pid = 0;  // the service's main process while there is one, else 0
};

// One back-end of the service control manager. Every call returns one of the
// codes above. A removed service that still runs is marked for deletion and
// disappears once it has stopped; until then it can be queried and stopped.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers a service started on demand that runs `executable` (an absolute
  // path) with `arguments`, in the executable's folder, as RunAs() or else the
  // caller's (normally the root) account. 1073 when it exists, 5 without the right.
  virtual int Install(const std::string& name, const std::string& displayName, const std::string& executable,
                      const std::vector<std::string>& arguments) = 0;
  // 1060 when it is not installed. A running service is not stopped first.
  virtual int Remove(const std::string& name) = 0;
  // Starts the service process; 1056 when it runs already.
  virtual int Start(const std::string& name) = 0;
  // Asks the service to stop (SIGTERM) and waits up to `waitMs` for it to end:
  // 0 once stopped (or at once when `waitMs` is 0), 1053 when the wait ran
  // out while it still stops, 1062 when it was not running.
  virtual int Stop(const std::string& name, unsigned waitMs) = 0;
  // Fills `status`; 0 for an installed service, 1060 (state NotInstalled)
  // otherwise. Needs no more than read access.
  virtual int Query(const std::string& name, ServiceStatus& status) = 0;

  // "systemd" or "built-in", for the callers' diagnostics.
  virtual const char* BackendName() const = 0;
  // Where Install registers a service: its unit file or record folder.
  virtual std::string Location(const std::string& /*name*/) const { return {}; }

  // The account that services installed from here on run as (a user name
  // and its primary group); empty: the installing caller's account.
  void SetRunAs(std::string user) { runAs_ = std::move(user); }
  const std::string& RunAs() const { return runAs_; }
  // What the system said about the last failure (a path and errno text, a
  // systemctl message); empty after a success.
  const std::string& LastMessage() const { return lastMessage_; }

 protected:
  std::string lastMessage_;
  std::string runAs_;
};

// The built-in manager when KESTREL_SERVICE_ROOT is set (tests), else systemd
// when the machine runs it (/run/systemd/system exists), else the built-in
// manager on its default folder.
std::unique_ptr<ServiceManager> CreateServiceManager();

// Letters, digits, '-', '_' and '.', starting with a letter or digit, 1 to 64 characters.
bool IsValidServiceName(const std::string& name);

// "not installed", "stopped", "start pending", "running", "stop pending".
const char* ServiceStateName(ServiceState state);

// The Windows message text of a result code above ("The specified service
// already exists."), or "Error <code>." for any other.
std::string ServiceResultText(int code);

}  // namespace platform
