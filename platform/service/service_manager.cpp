/*
 * Holds the parts of the service layer that do not depend on a back-end. These are choosing which
 * manager to create, checking service names, and turning states and result codes into the text
 * callers print. CreateServiceManager is the entry point, and the other functions are shared by
 * both back-ends and by callers reporting results.
 */
#include "platform/service/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/service/builtin_service_manager.h"
#include "platform/service/systemd_service_manager.h"

namespace platform {

std::unique_ptr<ServiceManager> CreateServiceManager() {
  // The variable wins even on a systemd machine, so tests never touch real units.
  const char* root = std::getenv("KESTREL_SERVICE_ROOT");
  // An empty value counts as unset, so a blank exported variable falls through to the systemd
  // check.
  if (root != nullptr && *root != '\0') return std::make_unique<BuiltinServiceManager>(root);
  struct stat st;
  // Any stat failure, permission denied included, selects the built-in manager on its default
  // root.
  if (stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return std::make_unique<SystemdServiceManager>();
  return std::make_unique<BuiltinServiceManager>();
}

bool IsValidServiceName(const std::string& name) {
  // A 64-character name passes and a 65-character name fails; '/' is never accepted, because the
  // name becomes a folder, file and unit name.
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The first character must not make the name an option, a hidden file or "..".
    if (!alnum && (i == 0 || (c != '-' && c != '_' && c != '.'))) return false;
  }
  return true;
}

const char* ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::NotInstalled: return "not installed";
    case ServiceState::Stopped: return "stopped";
    case ServiceState::StartPending: return "start pending";
    case ServiceState::Running: return "running";
    case ServiceState::StopPending: return "stop pending";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "unknown";
}

std::string ServiceResultText(int code) {
  namespace se = service_error;
  switch (code) {
    case se::kSuccess: return "The operation completed successfully.";
    case se::kFileNotFound: return "The system cannot find the file specified.";
    case se::kPathNotFound: return "The system cannot find the path specified.";
    case se::kAccessDenied: return "Access is denied.";
    case se::kInvalidParameter: return "The parameter is incorrect.";
    case se::kDiskFull: return "There is not enough space on the disk.";
    case se::kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case se::kBadExeFormat: return "The executable is not a valid application.";
    case se::kRequestTimeout: return "The service did not respond to the start or control request in a timely fashion.";
    case se::kAlreadyRunning: return "An instance of the service is already running.";
    case se::kDoesNotExist: return "The specified service does not exist as an installed service.";
    case se::kNotActive: return "The service has not been started.";
    case se::kProcessAborted: return "The process terminated unexpectedly.";
    case se::kMarkedForDelete: return "The specified service has been marked for deletion.";
    case se::kExists: return "The specified service already exists.";
    case se::kInternalError: return "An internal error occurred.";
  }
  // For example, code 42 gives "Error 42."; only the service_error constants have their own text.
  return "Error " + std::to_string(code) + ".";
}

}  // namespace platform
