// One child process of an end-to-end test: started with its own arguments,
// environment additions and folder, standard input through a pipe that the
// test holds, standard output through a pipe or into a file, standard error
// into a file. The destructor kills a child that is still running.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
 public:
  struct Options {
    std::string path;
    std::vector<std::string> args;  // after argv[0]
    std::vector<std::string> env;   // NAME=value, added to or replacing the test's own
    std::string folder;             // working folder; empty: the test's
    bool pipeStdin = false;
    bool pipeStdout = false;        // else into stdoutFile (or /dev/null)
    std::string stdoutFile;
    std::string stderrFile;         // empty: /dev/null
  };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False with the reason when the child could not be started.
  bool Start(const Options& options, std::string* error);

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // The read end of the child's standard output (pipeStdout), or -1.
  int StdoutFd() const { return stdout_; }

  bool Write(const std::string& text);
  void CloseStdin();
  bool Signal(int sig);
  // True when the child ended within the time-out; *status is its wait status.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr);
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// "exit 0", "exit 3" or "signal 9" for a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace e2e
