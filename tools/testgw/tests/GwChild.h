// Runs testgw as a child process for the tests: writes commands to its
// standard input and waits for its event lines on its standard output.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testgw_test {

using Fields = std::map<std::string, std::string>;

// "KIND\tk=v\t..." into {"kind": KIND, k: v, ...}.
inline Fields ParseEvent(const std::string& line) {
  // Splits on every tab. The first piece is the kind, and each later piece is cut at its first
  // '=', so a value may itself hold '='. Pieces without '=' are dropped, and a repeated key keeps
  // its last value. Example: "SUBMIT\tseq=21\tx\tk=a=b" gives {kind: SUBMIT, seq: 21, k: a=b}, and
  // an empty line gives {kind: ""}.
  Fields f;
  size_t start = 0;
  bool first = true;
  while (start <= line.size()) {
    size_t tab = line.find('\t', start);
    std::string part = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (first) {
      f["kind"] = part;
      first = false;
    } else {
      size_t eq = part.find('=');
      if (eq != std::string::npos) f[part.substr(0, eq)] = part.substr(eq + 1);
    }
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return f;
}

class GwChild {
 public:
  // The default limit, in milliseconds, for the startup PORT line, for WaitEvent and WaitExit
  // callers, and for the destructor's wait before it kills the child.
  static constexpr int kWaitMs = 15000;

  explicit GwChild(std::vector<std::string> args) {
    int in[2], out[2];
    // On failure m_pid, m_in and m_out stay -1, so Port() is 0, Command writes nothing and the
    // destructor does nothing.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      // dup2 leaves the close-on-exec flag off the new descriptors, so stdin and stdout survive
      // execv, while the original pipe ends opened with O_CLOEXEC are closed by it.
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      static char path[] = TESTGW_PATH;
      argv.push_back(path);
      // args is this constructor's own copy, so these char pointers stay valid up to execv.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path, argv.data());
      // Reached only when execv fails. The parent then meets end of file on the output pipe, gets
      // no PORT line, and Port() stays 0.
      _exit(127);
    }
    // The parent drops the child's ends so that a read on m_out reports end of file once the
    // child's stdout closes.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    // The first line is expected as "PORT n": "PORT 40123" gives substr(5) = "40123" and m_port
    // 40123. Any other first line, or a timeout, leaves m_port 0, which every test checks.
    if (NextLine(&line, kWaitMs) && line.rfind("PORT ", 0) == 0) m_port = static_cast<unsigned short>(std::stoi(line.substr(5)));
  }

  ~GwChild() {
    if (m_pid > 0) {
      // An orderly end is asked for first. SIGKILL and a blocking waitpid follow only when the
      // child has not ended within kWaitMs. After a successful WaitExit, m_pid is -1 and this
      // block is skipped.
      Command("quit");
      if (!WaitExit(kWaitMs, nullptr)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
  }

  unsigned short Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }

  void Command(const std::string& line) {
    std::string text = line + "\n";
    if (m_in >= 0) (void)!write(m_in, text.data(), text.size());
  }

  // The next event of this kind that the predicate accepts; events are read
  // in order and each is returned at most once.
  bool WaitEvent(const std::string& kind, Fields* out, const std::function<bool(const Fields&)>& match = nullptr,
                 int timeoutMs = kWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Lines already read but not yet claimed are searched first, oldest first. Lines of other
      // kinds stay in m_unread, so callers may wait for events in another order than the gateway
      // printed them.
      for (size_t i = 0; i < m_unread.size(); ++i) {
        Fields f = ParseEvent(m_unread[i]);
        if (f["kind"] == kind && (!match || match(f))) {
          m_unread.erase(m_unread.begin() + static_cast<std::ptrdiff_t>(i));
          if (out) *out = f;
          return true;
        }
      }
      // The remaining time comes from one deadline for the whole call, however many unrelated
      // lines arrive meanwhile.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      std::string line;
      // False on timeout or end of output; lines read so far remain in m_unread.
      if (left <= 0 || !NextLine(&line, left)) return false;
      m_unread.push_back(line);
    }
  }

  // True when the child ended in time; *status gets its exit status.
  bool WaitExit(int timeoutMs, int* status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // Polls without blocking every 10 ms until the deadline; a timeoutMs of 0 or less returns
      // false at once.
      pid_t r = waitpid(m_pid, &st, WNOHANG);
      if (r == m_pid) {
        // Marks the child as reaped, so the destructor neither sends quit nor kills.
        m_pid = -1;
        if (status) *status = st;
        return true;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  bool NextLine(std::string* line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // m_buffer keeps whatever follows the last returned newline, so one read carrying several
      // lines serves several calls.
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        *line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || m_out < 0) return false;
      pollfd p{m_out, POLLIN, 0};
      // A poll timeout or interruption loops back, and the deadline check above then ends the
      // call.
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(m_out, buf, sizeof buf);
      // 0 means the child closed its stdout.
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  unsigned short m_port = 0;
  std::string m_buffer;
  // Lines read by WaitEvent that no call has matched yet.
  std::vector<std::string> m_unread;
};

}  // namespace testgw_test
