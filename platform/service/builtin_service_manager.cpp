/*
 * Keeps one folder per service under root_. The folder holds service.conf (the record), a lock
 * file and output.log; while a daemon runs it also holds a pid file with the daemon's pid and
 * start time, plus stopping and delete-pending marker files. Install assembles the record in a
 * hidden folder and renames it into place. Remove deletes the folder, or only marks it while the
 * daemon runs. Start launches the daemon by a double fork and records its identity; Stop signals
 * it and may wait for its end. Every changing call takes an exclusive flock on the record's lock
 * file and rereads the record under it. Failures return service_error codes, with the text kept in
 * lastMessage_ through Fail.
 */
#include "platform/service/builtin_service_manager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace platform {

using service_detail::ErrnoMessage;
using service_detail::IsPrintableText;
using service_detail::ProcessIdentity;
using service_detail::ProcessIsAlive;
using service_detail::ReadProcessStartTime;
using service_detail::ServiceErrorFromErrno;
namespace se = service_error;

namespace {

constexpr const char* kRecordFile = "service.conf";
constexpr const char* kPidFile = "pid";
constexpr const char* kStoppingFile = "stopping";
constexpr const char* kDeletePendingFile = "delete-pending";
constexpr const char* kLockFile = "lock";
constexpr const char* kOutputFile = "output.log";

// Returns 0 or the errno of the failed open/read.
int ReadSmallFile(const std::string& path, std::string& content) {
  content.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  close(fd);
  return err;
}

// Writes a temporary file beside `path` and renames it over `path`, so a
// reader sees the old content or the new one, never a part.
int WriteFileAtomic(const std::string& path, const std::string& content) {
  // The pid in the temporary name keeps two processes writing the same target from sharing one
  // temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  // Readable by every user whatever the umask: queries need no privilege.
  int err = fchmod(fd, 0644) == 0 ? 0 : errno;
  while (err == 0 && done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so once the new name is visible its content is on disk.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // The target changes only through the rename. On any earlier failure the target keeps its old
  // content, and only the temporary file is removed.
  if (err != 0) unlink(tmp.c_str());
  return err;
}

int RemoveFile(const std::string& path) {
  // A file that is already gone counts as removed, so cleanups can run twice.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Holds an exclusive flock on the record's lock file for its lifetime.
class RecordLock {
 public:
  // O_CREAT lets the lock be taken even when the lock file is absent. Callers must check Error():
  // after a failure the object holds no lock. Closing the descriptor in the destructor releases
  // the flock.
  explicit RecordLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    // Blocks until other holders release the lock; interruptions by signals are retried.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) close(fd_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  int Error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// A pid plus a per-process counter, so temporary and removed-folder names differ across processes
// and across calls within one process.
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Messages from the launcher processes to the caller, one write each (atomic on a pipe).
struct LaunchReport {
  // Each report is one fixed-size write of a few bytes, well below PIPE_BUF, so the reading side
  // never sees half a report.
  int tag;  // 'P': daemon pid, 'E': errno of a failed step
  int value;
};

// _exit rather than exit: the forked child must not run the caller's atexit handlers or flush
// stdio buffers copied from it. Exit code 127 marks the failure.
[[noreturn]] void ReportAndExit(int fd, int err) {
  LaunchReport r{'E', err};
  ssize_t ignored = write(fd, &r, sizeof r);
  (void)ignored;
  _exit(127);
}

// Closes every descriptor from `first` up, except `keep`.
void CloseDescriptorsFrom(int first, int keep) {
#ifdef SYS_close_range
  // close_range closes an inclusive range, so keeping one descriptor takes two calls. For first=3
  // and keep=5 they close 3..4 and 6 up. When keep equals first, the lower range is empty and
  // skipped. If any call fails, the loop below closes everything again.
  if (keep >= first) {
    if ((keep == first || syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
        syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
      return;
  } else if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
    return;
  }
#endif
  // Without close_range, the loop is bounded by the open-file limit, capped at 65536 when sysconf
  // fails or reports more.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) {
    if (fd != keep) close(fd);
  }
}

}  // namespace

// Trailing slashes are trimmed but a lone "/" is kept, so "/var/svc//" becomes "/var/svc" and
// paths built as root_ + "/" + name have no doubled slash.
BuiltinServiceManager::BuiltinServiceManager(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Stores the message and returns the code unchanged, so callers write return Fail(...). Each
// public call clears lastMessage_ first, so the text always belongs to the latest failure.
int BuiltinServiceManager::Fail(int code, std::string message) {
  lastMessage_ = std::move(message);
  return code;
}

bool BuiltinServiceManager::Exists(const std::string& dir, const char* file) const {
  return access((dir + "/" + file).c_str(), F_OK) == 0;
}

int BuiltinServiceManager::CheckWritable(const std::string& dir) {
  // With AT_EACCESS the check uses the effective ids. Write and search permission are what
  // creating, renaming and removing entries inside dir need.
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return se::kSuccess;
  int err = errno;
  return Fail(ServiceErrorFromErrno(err), ErrnoMessage("no write access to " + dir, err));
}

int BuiltinServiceManager::ReadRecord(const std::string& name, Record& record) {
  std::string text;
  std::string path = RecordDir(name) + "/" + kRecordFile;
  if (int err = ReadSmallFile(path, text)) {
    // Only permission errors become kAccessDenied; every other read failure, a missing file
    // included, reads as "not installed".
    if (err == EACCES || err == EPERM) return Fail(se::kAccessDenied, ErrnoMessage("read " + path, err));
    return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  }
  // The record is reset, so no field survives from earlier use. Lines without '=' are skipped and
  // unknown keys are ignored. A value is everything after the first '=', so "arg=--port=8900"
  // yields the argument "--port=8900". Repeated arg lines build the argument list in file order.
  record = Record{};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "display") {
      record.displayName = value;
    } else if (key == "exec") {
      record.executable = value;
    } else if (key == "arg") {
      record.arguments.push_back(value);
    } else if (key == "user") {
      record.user = value;
    }
  }
  return se::kSuccess;
}

bool BuiltinServiceManager::ReadPid(const std::string& name, ProcessIdentity& process) const {
  std::string text;
  if (ReadSmallFile(RecordDir(name) + "/" + kPidFile, text) != 0) return false;
  std::istringstream in(text);
  ProcessIdentity p;
  // The pid file reads "pid starttime". Both must parse and the pid must be positive, or no
  // process is assumed. The start time lets Stop tell the recorded daemon from a later process
  // that reuses the pid.
  if (!(in >> p.pid >> p.startTime) || p.pid <= 0) return false;
  process = p;
  return true;
}

int BuiltinServiceManager::WritePidFile(const std::string& name, const ProcessIdentity& process) {
  std::string path = RecordDir(name) + "/" + kPidFile;
  int err = WriteFileAtomic(path, std::to_string(process.pid) + " " + std::to_string(process.startTime) + "\n");
  if (err != 0) return Fail(ServiceErrorFromErrno(err), ErrnoMessage("write " + path, err));
  return se::kSuccess;
}

int BuiltinServiceManager::DeleteRecord(const std::string& name) {
  std::string dir = RecordDir(name);
  // Out of sight first, so no caller ever sees half a record.
  std::string gone = root_ + "/." + name + ".removed." + UniqueSuffix();
  // The folder leaves its name in one rename, so RecordDir(name) is gone at once. The contents are
  // deleted afterwards, and errors there are ignored.
  if (rename(dir.c_str(), gone.c_str()) != 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("remove " + dir, err));
  }
  std::error_code ec;
  std::filesystem::remove_all(gone, ec);
  return se::kSuccess;
}

bool BuiltinServiceManager::CleanUpAfterExit(const std::string& name) {
  std::string dir = RecordDir(name);
  // Removes the running-state files first. It returns true only when a pending Remove also made it
  // delete the whole record, which callers then report as "not installed".
  RemoveFile(dir + "/" + kPidFile);
  RemoveFile(dir + "/" + kStoppingFile);
  if (Exists(dir, kDeletePendingFile)) {
    DeleteRecord(name);
    return true;
  }
  return false;
}

int BuiltinServiceManager::Install(const std::string& name, const std::string& displayName,
                                   const std::string& executable, const std::vector<std::string>& arguments) {
  lastMessage_.clear();
  // Display names must hold 1 to 256 printable characters. The executable must be absolute and at
  // least 2 characters long, so "/" alone is refused.
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  if (displayName.empty() || displayName.size() > 256 || !IsPrintableText(displayName))
    return Fail(se::kInvalidParameter, "invalid display name");
  if (executable.size() < 2 || executable[0] != '/' || executable.size() > 4096 || !IsPrintableText(executable))
    return Fail(se::kInvalidParameter, "the executable must be an absolute path without control characters");
  for (const std::string& a : arguments) {
    if (!IsPrintableText(a)) return Fail(se::kInvalidParameter, "an argument holds a control character");
  }
  if (!runAs_.empty() && !IsValidServiceName(runAs_)) return Fail(se::kInvalidParameter, "invalid user name");

  struct stat st;
  // The root is created only when missing. It gets mode 0755 explicitly, since create_directories
  // applies the umask.
  if (stat(root_.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) return Fail(ServiceErrorFromErrno(ec.value()), ErrnoMessage("create " + root_, ec.value()));
    // Everyone may query; only the owner may change.
    chmod(root_.c_str(), 0755);
  }
  if (int rc = CheckWritable(root_)) return rc;

  std::string dir = RecordDir(name);
  // An existing record without a delete-pending marker is a conflict. With the marker, the check
  // is repeated under the lock, because another call may have finished the deletion meanwhile. If
  // the old daemon still runs, Install refuses; otherwise it finishes the deletion so the new
  // folder can take the name.
  if (Exists(dir, kRecordFile)) {
    if (!Exists(dir, kDeletePendingFile)) return Fail(se::kExists, "service " + name + " already exists");
    RecordLock lock(dir + "/" + kLockFile);
    ProcessIdentity p;
    if (Exists(dir, kRecordFile)) {
      if (ReadPid(name, p) && ProcessIsAlive(p))
        return Fail(se::kMarkedForDelete, "service " + name + " was removed and still runs");
      CleanUpAfterExit(name);
    }
  } else if (access(dir.c_str(), F_OK) == 0) {
    // A folder without a record is the leftover of an interrupted change.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The new record is built in a hidden folder and then renamed into place, so no reader ever
  // finds the folder without service.conf and the lock file.
  std::string tmp = root_ + "/." + name + ".new." + UniqueSuffix();
  if (mkdir(tmp.c_str(), 0755) != 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("create " + tmp, err));
  }
  // mkdir's mode is reduced by the umask, so the mode is set again.
  chmod(tmp.c_str(), 0755);
  // One key=value per line. The values were checked for control characters above, so none can hold
  // a newline that would split it into a second line.
  std::string text = "display=" + displayName + "\nexec=" + executable + "\n";
  for (const std::string& a : arguments) text += "arg=" + a + "\n";
  if (!runAs_.empty()) text += "user=" + runAs_ + "\n";
  int err = WriteFileAtomic(tmp + "/" + kRecordFile, text);
  if (err == 0) {
    // The lock file is created now, so later RecordLock calls open an existing file.
    int fd = open((tmp + "/" + kLockFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) err = errno;
    else close(fd);
  }
  // Renaming onto an existing non-empty folder fails with EEXIST or ENOTEMPTY, so an Install that
  // lost a race to another reports kExists.
  if (err == 0 && rename(tmp.c_str(), dir.c_str()) != 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    if (err == EEXIST || err == ENOTEMPTY) return Fail(se::kExists, "service " + name + " already exists");
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("install " + dir, err));
  }
  return se::kSuccess;
}

int BuiltinServiceManager::Remove(const std::string& name) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  struct stat st;
  // Without a root folder nothing can be installed.
  if (stat(root_.c_str(), &st) != 0) return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  if (int rc = CheckWritable(root_)) return rc;
  std::string dir = RecordDir(name);
  Record record;
  // The first read turns a missing or unreadable record into its error before any lock is taken.
  if (int rc = ReadRecord(name, record)) return rc;

  RecordLock lock(dir + "/" + kLockFile);
  if (lock.Error() != 0) return Fail(ServiceErrorFromErrno(lock.Error()), ErrnoMessage("lock " + dir, lock.Error()));
  // Reread under the lock: a Remove that finished while this call waited has renamed the folder
  // away, and this read then reports "not installed".
  if (int rc = ReadRecord(name, record)) return rc;
  ProcessIdentity p;
  bool alive = ReadPid(name, p) && ProcessIsAlive(p);
  // An already-marked service is refused while its daemon runs. Otherwise the pending deletion is
  // finished here and reported the way Query already reports it.
  if (Exists(dir, kDeletePendingFile)) {
    if (alive) return Fail(se::kMarkedForDelete, "service " + name + " is already marked for deletion");
    CleanUpAfterExit(name);
    return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  }
  if (alive) {
    // As the Windows manager does: the record goes once the service has stopped.
    int err = WriteFileAtomic(dir + "/" + kDeletePendingFile, "");
    if (err != 0) return Fail(ServiceErrorFromErrno(err), ErrnoMessage("mark " + dir, err));
    return se::kSuccess;
  }
  return DeleteRecord(name);
}

int BuiltinServiceManager::Query(const std::string& name, ServiceStatus& status) {
  lastMessage_.clear();
  // The status is reset first, so every failure leaves the defaults.
  status = ServiceStatus{};
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  std::string dir = RecordDir(name);
  Record record;
  if (int rc = ReadRecord(name, record)) return rc;
  ProcessIdentity p;
  // Query takes no lock and writes nothing. A live daemon with a stopping marker reads as
  // StopPending.
  if (ReadPid(name, p) && ProcessIsAlive(p)) {
    status.pid = p.pid;
    status.state = Exists(dir, kStoppingFile) ? ServiceState::StopPending : ServiceState::Running;
    return se::kSuccess;
  }
  // A removed service that has ended is gone, even before anyone tidies up.
  if (Exists(dir, kDeletePendingFile)) return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  status.state = ServiceState::Stopped;
  return se::kSuccess;
}

int BuiltinServiceManager::Start(const std::string& name) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  std::string dir = RecordDir(name);
  Record record;
  if (int rc = ReadRecord(name, record)) return rc;
  // The record folder must be writable, because Start writes the pid file and output.log there.
  if (int rc = CheckWritable(dir)) return rc;

  RecordLock lock(dir + "/" + kLockFile);
  if (lock.Error() != 0) return Fail(ServiceErrorFromErrno(lock.Error()), ErrnoMessage("lock " + dir, lock.Error()));
  if (int rc = ReadRecord(name, record)) return rc;
  ProcessIdentity p;
  bool alive = ReadPid(name, p) && ProcessIsAlive(p);
  if (Exists(dir, kDeletePendingFile)) {
    if (alive) return Fail(se::kMarkedForDelete, "service " + name + " is marked for deletion");
    CleanUpAfterExit(name);
    return Fail(se::kDoesNotExist, "service " + name + " is not installed");
  }
  if (alive) return Fail(se::kAlreadyRunning, "service " + name + " already runs as process " + std::to_string(p.pid));
  CleanUpAfterExit(name);  // a stale pid file of a daemon that died

  ProcessIdentity started;
  if (int rc = Launch(name, record, started)) return rc;
  // The pid file is written only after a launch succeeds. If that write fails, the daemon gets
  // SIGTERM.
  if (int rc = WritePidFile(name, started)) {
    // An untracked daemon could never be stopped through the manager.
    kill(started.pid, SIGTERM);
    return rc;
  }
  return se::kSuccess;
}

int BuiltinServiceManager::Launch(const std::string& name, const Record& record, ProcessIdentity& process) {
  if (record.executable.empty() || record.executable[0] != '/')
    return Fail(se::kInternalError, "the record of service " + name + " names no executable");
  std::string dir = RecordDir(name);
  // The working folder is the executable's folder: "/opt/x/bin/srv" gives "/opt/x/bin", and "/srv"
  // gives an empty string that becomes "/".
  std::string workDir = record.executable.substr(0, record.executable.rfind('/'));
  if (workDir.empty()) workDir = "/";

  // Everything the children touch is prepared here: after fork they only make system calls.
  std::vector<std::string> argStrings;
  argStrings.push_back(record.executable);
  argStrings.insert(argStrings.end(), record.arguments.begin(), record.arguments.end());
  std::vector<char*> argv;
  // argv points into argStrings, which stays unchanged until execv, so the pointers stay valid.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The account to switch to, looked up before fork (the lookups may lock).
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!record.user.empty()) {
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    // A non-zero return or a null result both count as an unknown user.
    if (getpwnam_r(record.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
      return Fail(se::kInternalError, "service " + name + " runs as user " + record.user + ", who does not exist");
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    // Only root switches accounts. getgrouplist returns -1 when the 64 slots are too few and sets
    // n to the count needed, so the second call runs with a larger buffer. A caller who is not
    // root may start only a service recorded for its own uid, and the daemon then runs without
    // switching.
    if (geteuid() == 0) {
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      if (getgrouplist(record.user.c_str(), gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        getgrouplist(record.user.c_str(), gid, groups.data(), &n);
      }
      groups.resize(static_cast<size_t>(n));
      switchUser = true;
    } else if (geteuid() != uid) {
      return Fail(se::kAccessDenied, "service " + name + " runs as user " + record.user + ": only root may start it");
    }
  }

  std::string outPath = dir + "/" + kOutputFile;
  // The log is truncated at each start. O_APPEND keeps stdout and stderr, which share this
  // descriptor, from overwriting each other.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("open " + outPath, err));
  }
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  // The report pipe is close-on-exec: a successful execv closes the daemon's write end silently,
  // while a failure before exec writes an errno report.
  if (devnull < 0 || pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(out);
    if (devnull >= 0) close(devnull);
    return Fail(ServiceErrorFromErrno(err), ErrnoMessage("prepare start", err));
  }

  // Double fork: the first child starts a new session, forks the daemon, reports its pid and
  // exits. The daemon is not a session leader, so it cannot gain a controlling terminal, and as an
  // orphan it is not the caller's child to reap.
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    // A session of its own: no controlling terminal, untouched by the caller's job control.
    if (setsid() < 0) ReportAndExit(report[1], errno);
    pid_t daemon = fork();
    if (daemon < 0) ReportAndExit(report[1], errno);
    if (daemon > 0) {
      LaunchReport r{'P', static_cast<int>(daemon)};
      ssize_t ignored = write(report[1], &r, sizeof r);
      (void)ignored;
      _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    // fork copies the caller's signal mask and dispositions, so the daemon unblocks every signal
    // and resets every handler to the default. The calls for signals that cannot be changed simply
    // fail.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    umask(022);
    // Groups and gid are set before uid, because once the uid is dropped the process may no longer
    // change them.
    if (switchUser && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      ReportAndExit(report[1], errno);
    if (chdir(workDir.c_str()) != 0) ReportAndExit(report[1], errno);
    // stdin comes from /dev/null and stdout and stderr go to output.log. The dup2 copies lack
    // close-on-exec, so they survive exec while the originals close.
    if (dup2(devnull, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) ReportAndExit(report[1], errno);
    // The report pipe's write end is kept here and closes by itself at exec.
    CloseDescriptorsFrom(3, report[1]);
    execv(argv[0], argv.data());
    ReportAndExit(report[1], errno);
  }
  // errno is saved before the close calls below can change it.
  int forkErr = child < 0 ? errno : 0;
  // The parent's write end must close, or the read loop below would never see end of file.
  close(report[1]);
  close(out);
  close(devnull);
  if (child < 0) {
    close(report[0]);
    return Fail(ServiceErrorFromErrno(forkErr), ErrnoMessage("fork", forkErr));
  }
  int status = 0;
  // Reaps the first child, which exits as soon as it has reported, so it leaves no zombie.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  // Ends when the daemon's exec closed the last write end.
  int daemonPid = 0, execErr = 0;
  LaunchReport r;
  // Reads reports until end of file. For example, a missing executable yields 'P' from the first
  // child, then 'E' with ENOENT from the daemon, and the start fails with that error.
  for (;;) {
    ssize_t n = read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == 'P') daemonPid = r.value;
    if (r.tag == 'E') execErr = r.value;
  }
  close(report[0]);
  if (execErr != 0) return Fail(ServiceErrorFromErrno(execErr), ErrnoMessage("start " + record.executable, execErr));
  // Neither a pid nor an error: the first child ended without reporting.
  if (daemonPid <= 0) return Fail(se::kProcessAborted, "the launcher of service " + name + " ended early");
  process.pid = daemonPid;
  // If the start time cannot be read, the daemon is already gone, and the message points at its
  // log.
  if (!ReadProcessStartTime(daemonPid, process.startTime))
    return Fail(se::kProcessAborted, "service " + name + " ended at once; see " + outPath);
  return se::kSuccess;
}

int BuiltinServiceManager::Stop(const std::string& name, unsigned waitMs) {
  lastMessage_.clear();
  if (!IsValidServiceName(name)) return Fail(se::kInvalidName, "invalid service name \"" + name + "\"");
  std::string dir = RecordDir(name);
  Record record;
  if (int rc = ReadRecord(name, record)) return rc;
  // Stop writes the stopping marker in the record folder, so it needs write access there.
  if (int rc = CheckWritable(dir)) return rc;

  ProcessIdentity p;
  {
    RecordLock lock(dir + "/" + kLockFile);
    if (lock.Error() != 0)
      return Fail(ServiceErrorFromErrno(lock.Error()), ErrnoMessage("lock " + dir, lock.Error()));
    if (int rc = ReadRecord(name, record)) return rc;
    // No live daemon: stale files are cleared. If a Remove was pending, that cleanup deletes the
    // record, and the service is reported as not installed.
    if (!ReadPid(name, p) || !ProcessIsAlive(p)) {
      if (CleanUpAfterExit(name)) return Fail(se::kDoesNotExist, "service " + name + " is not installed");
      return Fail(se::kNotActive, "service " + name + " is not running");
    }
    // A stop already under way is not signalled twice; this caller just waits too.
    if (!Exists(dir, kStoppingFile)) {
      // The marker is written before the signal, so a Query meanwhile already reports StopPending.
      // ESRCH means the daemon ended between the check and kill; the marker stays and is cleared
      // with the pid file later.
      int err = WriteFileAtomic(dir + "/" + kStoppingFile, "");
      if (err != 0) return Fail(ServiceErrorFromErrno(err), ErrnoMessage("mark " + dir, err));
      if (kill(p.pid, SIGTERM) != 0) {
        err = errno;
        if (err != ESRCH) {
          RemoveFile(dir + "/" + kStoppingFile);
          return Fail(ServiceErrorFromErrno(err), ErrnoMessage("signal process " + std::to_string(p.pid), err));
        }
      }
    }
  }
  // With no wait requested, Stop returns once the signal is sent.
  if (waitMs == 0) return se::kSuccess;

  // Waits without the lock, so queries and other stops are not held up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Polls every 20 ms. On timeout the signal has still been sent and the marker stays.
  while (ProcessIsAlive(p)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(se::kRequestTimeout, "service " + name + " still stops after " + std::to_string(waitMs) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RecordLock lock(dir + "/" + kLockFile);
  ProcessIdentity now;
  // Cleans up only if the pid file still names this daemon by pid and start time, since a Start
  // may have recorded a new daemon after this one ended.
  if (ReadPid(name, now) && now.pid == p.pid && now.startTime == p.startTime) CleanUpAfterExit(name);
  return se::kSuccess;
}

}  // namespace platform
