/*
 * Implements the service manager on systemd by writing one unit file per service into unitDir_ and
 * running systemctl through runner_, which defaults to RunCommand. Each public call validates its
 * input and reads the unit's load and active state through ReadUnitState. It chooses its result
 * code from that state before acting. Install writes the unit to a temporary file, hard-links it
 * into place and reloads systemd, while Remove disables and deletes it and reloads. Start and Stop
 * go through systemctl, and Stop polls the state until its wait ends; failures record their
 * message through Fail.
 */
#include "platform/service/systemd_service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/service/process_util.h"

namespace platform {

using service_detail::ErrnoMessage;
using service_detail::IsPrintableText;
using service_detail::ServiceErrorFromErrno;
namespace se = service_error;

namespace {

// Unit values undergo specifier expansion: a literal '%' is written twice.
std::string EscapeSpecifiers(const std::string& value) {
  // For example, "50% load" becomes "50%% load"; no other character is changed, so callers must
  // reject control characters first, as Install does.
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A word made only of these characters is written unquoted by SystemdExecWord; a blank, a quote or
// a backslash forces quoting.
bool IsPlainExecChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ':' || c == ',' || c == '=' || c == '@' || c == '%' || c == '$';
}

// For example, "/opt/app/bin/run" gives "/opt/app/bin", and "/run" gives "/" because its only
// slash is at index 0.
std::string FolderOf(const std::string& executable) {
  size_t slash = executable.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return executable.substr(0, slash);
}

// The fixed locations are tried first, so the caller's PATH does not choose the binary; otherwise
// execvp looks it up.
std::string SystemctlPath() {
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "systemctl";
}

// Only trailing blanks and line ends are dropped, which lets a message end cleanly after systemctl
// output.
std::string Trimmed(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

// Builds one ExecStart word: '%' and '$' are always doubled, and unless every character is plain
// the word is wrapped in double quotes with '\' and '"' escaped. For example, a b% becomes "a
// b%%", and an empty word becomes "" because plain starts false.
std::string SystemdExecWord(const std::string& word) {
  bool plain = !word.empty();
  std::string doubled;
  for (char c : word) {
    if (!IsPlainExecChar(c)) plain = false;
    doubled += c;
    // '%' starts a specifier and '$' a variable, even inside quotes.
    if (c == '%' || c == '$') doubled += c;
  }
  if (plain) return doubled;
  std::string quoted = "\"";
  for (char c : doubled) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// ExecStart is the executable word followed by each argument word, separated by blanks. The other
// values only need specifier escaping, because Install has already rejected control characters and
// a trailing backslash. Type=exec makes systemctl start fail when the binary cannot be executed,
// which Start reports as 1067.
std::string SystemdUnitText(const std::string& displayName, const std::string& executable,
                            const std::vector<std::string>& arguments, const std::string& user) {
  std::string exec = SystemdExecWord(executable);
  for (const std::string& a : arguments) {
    exec += ' ';
    exec += SystemdExecWord(a);
  }
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(displayName) + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" + exec + "\n"
         "WorkingDirectory=" + EscapeSpecifiers(FolderOf(executable)) + "\n" +
         (user.empty() ? std::string() : "User=" + EscapeSpecifiers(user) + "\n") +
         "Restart=on-failure\n"
         "KillSignal=SIGTERM\n"
         "# An orderly stop of the relay waits 4 s, then for its MT thread (up to about\n"
         "# 30 s while a message waits for a free gateway connection), then logs out each\n"
         "# gateway connection in turn (up to 13 s each) and stops its worker pool (up to\n"
         "# 10 s): 90 s covers three connections. Raise it when more are configured, or\n"
         "# systemd kills the service in the middle of its stop.\n"
         "TimeoutStopSec=90\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

SystemdServiceManager::SystemdServiceManager(std::string unitDir, CommandRunner runner)
    : unitDir_(std::move(unitDir)), runner_(std::move(runner)) {
  // An empty runner selects RunCommand, so runner_ is always callable afterwards.
  if (!runner_) runner_ = service_detail::RunCommand;
}

// Stores the message for LastMessage and passes the code through, so each failure is a single
// return statement.
int SystemdServiceManager::Fail(int code, std::string message) {
  lastMessage_ = std::move(message);
  return code;
}

// Returns runner_'s result: the systemctl exit status, or -1 when it could not run.
int SystemdServiceManager::Systemctl(std::vector<std::string> args, std::string& output) {
  args.insert(args.begin(), SystemctlPath());
  return runner_(args, output);
}

// Uses the effective uid. Start and Stop call this only after finding the unit, so a caller
// without root still learns 1060 for an unknown service.
int SystemdServiceManager::CheckRoot(const char* what) {
  if (geteuid() == 0) return se::kSuccess;
  return Fail(se::kAccessDenied, std::string("only root may ") + what + " a system service");
}

int SystemdServiceManager::ReadUnitState(const std::string& name, UnitState& state) {
  state = UnitState{};
  std::string output;
  int rc = Systemctl({"show", "--no-pager", "-p", "LoadState", "-p", "ActiveState", "-p", "MainPID", name + ".service"},
                     output);
  std::string load, active;
  int pid = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = Trimmed(line.substr(eq + 1));
    if (key == "LoadState") load = value;
    else if (key == "ActiveState") active = value;
    else if (key == "MainPID") pid = std::atoi(value.c_str());
  }
  // A nonzero exit or a missing LoadState or ActiveState is an internal error carrying the trimmed
  // output; a missing MainPID just leaves pid at 0.
  if (rc != 0 || load.empty() || active.empty())
    return Fail(se::kInternalError, "systemctl show " + name + ".service failed: " + Trimmed(output));

  state.loaded = load != "not-found";
  // A failed or inactive unit falls into Stopped, so Start may start it again and Stop reports
  // 1062 for it.
  if (active == "active" || active == "reloading") state.status.state = ServiceState::Running;
  else if (active == "activating") state.status.state = ServiceState::StartPending;
  else if (active == "deactivating") state.status.state = ServiceState::StopPending;
  else state.status.state = ServiceState::Stopped;
  state.active = state.status.state != ServiceState::Stopped;
  // The pid is kept only while the unit is active, so an idle unit reports pid 0.
  if (state.active && pid > 0) state.status.pid = pid;
  // A unit that is neither loaded nor active is no service at all and resets to NotInstalled; a
  // removed unit that still runs keeps its state and pid.
  if (!state.loaded && !state.active) state.status = ServiceStatus{};
  return se::kSuccess;
}

int SystemdServiceManager::Query(const std::string& name, ServiceStatus& status) {
  lastMessage_.clear();
  // Reset first, so every failure leaves NotInstalled with pid 0.
  status = ServiceStatus{};
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  UnitState state;
  if (int rc = ReadUnitState(name, state)) return rc;
  status = state.status;
  // A removed unit that still runs stays visible until it has stopped.
  if (!state.loaded && !state.active) return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  return se::kSuccess;
}

int SystemdServiceManager::Install(const std::string& name, const std::string& displayName,
                                   const std::string& executable, const std::vector<std::string>& arguments) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  // A trailing backslash would continue the unit line onto the next one.
  if (displayName.empty() || displayName.size() > 256 || !IsPrintableText(displayName) || displayName.back() == '\\')
    return Fail(se::kInvalidParameter, "invalid display name");
  // The executable must be an absolute path of 2 to 4096 characters, "/x" being the shortest. A
  // folder ending in '\' is refused because it becomes WorkingDirectory= through EscapeSpecifiers
  // alone, without quoting.
  if (executable.size() < 2 || executable[0] != '/' || executable.size() > 4096 || !IsPrintableText(executable) ||
      FolderOf(executable).back() == '\\')
    return Fail(se::kInvalidParameter, "the executable must be an absolute path without control characters");
  for (const std::string& a : arguments) {
    if (!IsPrintableText(a)) return Fail(se::kInvalidParameter, "an argument holds a control character");
  }
  // AT_EACCESS checks with the effective ids, so a caller without write access fails here before
  // anything is written.
  if (faccessat(AT_FDCWD, unitDir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("no write access to " + unitDir_, err));
  }
  std::string path = UnitPath(name);
  // A file in unitDir_ decides first; the show call below then catches units loaded from other
  // folders and removed units that still run.
  if (access(path.c_str(), F_OK) == 0) return Fail(se::kExists, "service " + name + " already exists");
  UnitState state;
  if (int rc = ReadUnitState(name, state)) return rc;
  if (state.loaded) return Fail(se::kExists, "service " + name + " already exists outside " + unitDir_);
  if (state.active) return Fail(se::kMarkedForDelete, "service " + name + " was removed and still runs");

  // The run-as user must follow the service-name rules, which keeps the User= value to one
  // printable word.
  if (!runAs_.empty() && !IsValidServiceName(runAs_)) return Fail(se::kInvalidParameter, "invalid user name");
  std::string text = SystemdUnitText(displayName, executable, arguments, runAs_);
  // The temporary name does not end in .service, so it is never read as a unit, and the pid keeps
  // concurrent installers apart.
  std::string tmp = unitDir_ + "/." + name + ".service.tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("create " + tmp, err));
  }
  int err = 0;
  // Loops over short writes and retries EINTR; the first other error stops writing and is kept in
  // err.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The text is flushed to disk before the link makes it visible under the unit's real name.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  // Sets mode 0644 whatever umask open applied.
  fchmodat(AT_FDCWD, tmp.c_str(), 0644, 0);
  // link() fails when the unit appeared meanwhile, so an existing unit is never overwritten.
  if (err == 0 && link(tmp.c_str(), path.c_str()) != 0) err = errno;
  // The temporary name goes in every case; after a successful link the unit stays under its real
  // name.
  unlink(tmp.c_str());
  if (err == EEXIST) return Fail(se::kExists, "service " + name + " already exists");
  if (err != 0) return Fail(ServiceErrorFromErrno(err), ErrnoMessage("write " + path, err));

  std::string output;
  // When systemd cannot reload, the new unit file is unlinked again and the call reports 1359.
  if (Systemctl({"daemon-reload"}, output) != 0) {
    unlink(path.c_str());
    return Fail(se::kInternalError, "systemctl daemon-reload failed: " + Trimmed(output));
  }
  return se::kSuccess;
}

int SystemdServiceManager::Remove(const std::string& name) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  if (faccessat(AT_FDCWD, unitDir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("no write access to " + unitDir_, err));
  }
  UnitState state;
  if (int rc = ReadUnitState(name, state)) return rc;
  std::string path = UnitPath(name);
  // ours tells whether the unit file lives in unitDir_; no unit file elsewhere is deleted.
  bool ours = access(path.c_str(), F_OK) == 0;
  // If the unit is neither loaded nor in unitDir_, the result is 1072 while a process still runs
  // from a deleted unit and 1060 otherwise. A loaded unit from another folder gives 5 and is left
  // alone.
  if (!state.loaded && !ours) {
    if (state.active) return Fail(se::kMarkedForDelete, "service " + name + " is already marked for deletion");
    return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  }
  if (!ours) return Fail(se::kAccessDenied, "the unit of " + name + " does not live in " + unitDir_ + "; left alone");

  std::string output;
  Systemctl({"disable", "--no-ask-password", name + ".service"}, output);  // drops links an administrator made
  if (unlink(path.c_str()) != 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("remove " + path, err));
  }
  // A running service keeps running without its unit file until it stops, then it is gone.
  if (Systemctl({"daemon-reload"}, output) != 0)
    return Fail(se::kInternalError, "unit removed, but systemctl daemon-reload failed: " + Trimmed(output));
  return se::kSuccess;
}

int SystemdServiceManager::Start(const std::string& name) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  UnitState state;
  if (int rc = ReadUnitState(name, state)) return rc;
  // Existence is checked before root rights, so any caller gets 1060 or 1072 for a missing
  // service.
  if (!state.loaded) {
    if (state.active) return Fail(se::kMarkedForDelete, "service " + name + " is marked for deletion");
    return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  }
  if (int rc = CheckRoot("start")) return rc;
  // Every state except Stopped, StartPending and StopPending included, counts as already running.
  if (state.status.state != ServiceState::Stopped)
    return Fail(se::kAlreadyRunning, "service " + name + " already runs");
  std::string output;
  if (Systemctl({"start", "--no-ask-password", name + ".service"}, output) != 0)
    return Fail(se::kProcessAborted, "systemctl start " + name + ".service failed: " + Trimmed(output));
  return se::kSuccess;
}

int SystemdServiceManager::Stop(const std::string& name, unsigned waitMs) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  UnitState state;
  if (int rc = ReadUnitState(name, state)) return rc;
  // Checks run in this order: 1060 for an unknown service, then 5 without root, then 1062 when it
  // is not active; a removed unit that still runs can still be stopped.
  if (!state.loaded && !state.active) return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  if (int rc = CheckRoot("stop")) return rc;
  if (!state.active) return Fail(se::kNotActive, "service " + name + " is not running");
  std::string output;
  // --no-block queues the stop and returns at once; a unit already in StopPending is not asked
  // again, only waited for.
  if (state.status.state != ServiceState::StopPending &&
      Systemctl({"stop", "--no-block", "--no-ask-password", name + ".service"}, output) != 0)
    return Fail(se::kInternalError, "systemctl stop " + name + ".service failed: " + Trimmed(output));
  if (waitMs == 0) return se::kSuccess;

  // Polls every 200 ms. With waitMs 1000 it reads the state about six times, returning 0 once the
  // unit is inactive and 1053 once the deadline has passed while it is still active.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // A failed state read during the wait ends it with that read's error code.
    if (int rc = ReadUnitState(name, state)) return rc;
    if (!state.active) return se::kSuccess;
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(se::kRequestTimeout, "service " + name + " still stops after " + std::to_string(waitMs) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace platform
