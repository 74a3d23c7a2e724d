/*
 * Runs one child process through posix_spawn. Start merges the environment, builds argv, routes
 * the standard streams to pipes or files, sets the folder and signal state, then keeps the pid and
 * the test's pipe ends. Write and CloseStdin use the stdin pipe; Signal, WaitExit and Kill act on
 * the pid. pid_ of -1 means no child, and WaitExit and Kill reap the child before setting it.
 */
#include "tests/e2e/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace e2e {

// Kills and reaps a running child before closing the test's pipe ends.
ChildProcess::~ChildProcess() {
  Kill();
  CloseStdin();
  if (stdout_ >= 0) close(stdout_);
}

bool ChildProcess::Start(const Options& o, std::string* error) {
  // The environment: the test's own, with the additions replacing names it has.
  std::map<std::string, std::string> vars;
  // Names in first-seen order: a replaced name keeps the test's position and new names go at the
  // end. An entry without '=' uses the whole entry as its name.
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e; ++e) put(*e);
  for (const std::string& e : o.env) put(e);
  // envp is built only after envStore is complete, because growing envStore could move the strings
  // that envp points into.
  std::vector<std::string> envStore;
  for (const std::string& name : order) envStore.push_back(vars[name]);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore{o.path};
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps the test's pipe ends out of this child and later ones. dup2 in the child
  // clears the flag on the standard descriptor it makes.
  if (o.pipeStdin && pipe2(in, O_CLOEXEC) != 0) return *error = std::strerror(errno), false;
  if (o.pipeStdout && pipe2(out, O_CLOEXEC) != 0) return *error = std::strerror(errno), false;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (o.pipeStdout)
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, o.stdoutFile.empty() ? "/dev/null" : o.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, o.stderrFile.empty() ? "/dev/null" : o.stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!o.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.folder.c_str());

  // The child starts with no signal blocked, whatever the test thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Resetting these to the default undoes an ignored disposition that the child would otherwise
  // inherit across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, o.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends, so the child sees EOF on stdin when the test closes its
  // end, and the reader sees EOF when the child exits.
  if (o.pipeStdin) close(in[0]);
  if (o.pipeStdout) close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    if (o.pipeStdin) close(in[1]);
    if (o.pipeStdout) close(out[0]);
    *error = "cannot start " + o.path + ": " + std::strerror(rc);
    return false;
  }
  stdin_ = o.pipeStdin ? in[1] : -1;
  stdout_ = o.pipeStdout ? out[0] : -1;
  return true;
}

// Loops over partial writes and retries on EINTR. It returns false without a stdin pipe or on any
// write error.
bool ChildProcess::Write(const std::string& text) {
  if (stdin_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

bool ChildProcess::Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

// Polls with WNOHANG every 20 ms. It returns true at once without a child, and treats ECHILD as
// already ended, leaving the status at 0.
bool ChildProcess::WaitExit(std::chrono::milliseconds timeout, int* status) {
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Blocks until the child is reaped, retrying waitpid on EINTR.
void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  // Any other status, such as a stopped child, is shown as the raw number.
  return "status " + std::to_string(status);
}

}  // namespace e2e
