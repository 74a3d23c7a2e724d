// Process helpers shared by the service back-ends: liveness of a recorded
// process, running a command without a shell, errno to Windows codes.
#pragma once

#include <string>
#include <vector>

namespace platform::service_detail {

// A process as recorded in a pid file: its id and its start time in clock
// ticks since boot, so that a recycled id is not taken for the service.
struct ProcessIdentity {
  int pid = 0;
  unsigned long long startTime = 0;
};

// Start time of a live (not zombie) process; false when there is none.
bool ReadProcessStartTime(int pid, unsigned long long& startTime);
bool ProcessIsAlive(const ProcessIdentity& process);

// Runs argv[0] (looked up in PATH when it has no '/') with the arguments as
// given, stdin from /dev/null, stdout and stderr collected into `output`.
// Returns the exit status, or -1 when it could not run or died by a signal.
int RunCommand(const std::vector<std::string>& argv, std::string& output);

// errno of a file or process operation as a Windows system error code.
int ServiceErrorFromErrno(int err);

// "<what>: <strerror>"
std::string ErrnoMessage(const std::string& what, int err);

// Rejects control characters, so values stay on one line of a record or unit.
bool IsPrintableText(const std::string& text);

}  // namespace platform::service_detail
