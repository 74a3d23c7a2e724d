/*
 * Supplies the operating-system helpers the service back-ends share. It reads a process's state
 * and start time from /proc, so a recorded pid matches only while that same process still lives.
 * It runs a command through fork and execvp and captures its output through a pipe. It also turns
 * errno values into the service result codes and messages the managers report. ProcessIsAlive
 * builds on ReadProcessStartTime; the other functions stand alone.
 */
#include "platform/service/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/service/service_manager.h"

namespace platform::service_detail {

// Returns false for a pid of 0 or below, for a stat file that cannot be read, and for an exited
// process, so a reaped daemon counts as gone.
bool ReadProcessStartTime(int pid, unsigned long long& startTime) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  // A state of Z, X or x marks a process that has ended, so its pid is treated as not running.
  if (state.empty() || state == "Z" || state == "X" || state == "x") return false;
  // Fields 4 to 21 lie between the state and the start time (field 22).
  std::string skip;
  for (int i = 4; i <= 21; ++i) fields >> skip;
  unsigned long long start = 0;
  // A line too short to reach field 22 fails here instead of yielding a start time of 0.
  if (!(fields >> start)) return false;
  startTime = start;
  return true;
}

bool ProcessIsAlive(const ProcessIdentity& process) {
  unsigned long long start = 0;
  // Both values must match, so a pid that another process later reuses has a different start time
  // and reads as not alive.
  return ReadProcessStartTime(process.pid, start) && start == process.startTime;
}

// Blocks until the child has closed its output and been reaped; args only points into argv, whose
// strings outlive the exec.
int RunCommand(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps the pipe and /dev/null out of the executed program except as the copies that
  // dup2 installs, because dup2 clears the flag on those.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    if (devnull >= 0) close(devnull);
    return -1;
  }
  if (child == 0) {
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(args[0], args.data());
    // _exit skips the forked copy's atexit handlers and stdio flush; 127 follows the shell
    // convention for a command that could not be run.
    _exit(127);
  }
  close(out[1]);
  if (devnull >= 0) close(devnull);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  // Retrying on EINTR reaps the child even when a signal interrupts the wait.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Any errno not listed falls back to the internal-error code, so callers always receive one of the
// service_error codes.
int ServiceErrorFromErrno(int err) {
  switch (err) {
    case 0: return service_error::kSuccess;
    case EACCES:
    case EPERM:
    case EROFS: return service_error::kAccessDenied;
    case ENOENT: return service_error::kFileNotFound;
    case ENOTDIR: return service_error::kPathNotFound;
    case ENOSPC:
    case EDQUOT: return service_error::kDiskFull;
    case ENOEXEC: return service_error::kBadExeFormat;
    default: return service_error::kInternalError;
  }
}

std::string ErrnoMessage(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Bytes of 0x80 and above pass, so UTF-8 text is accepted, while tab and line breaks are rejected.
bool IsPrintableText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace platform::service_detail
