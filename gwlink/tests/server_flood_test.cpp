// The library gateway under connection floods, run in a child process with a
// low descriptor limit (gateway_under_limit_main.cpp): the flood must reach
// the cap or the limit, and a valid SP must still log in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

extern char** environ;

using namespace gwlink;
using namespace gwtest;

namespace {

using Clock = std::chrono::steady_clock;

// The gateway process: its port and its log, line by line.
class GatewayChild {
 public:
  GatewayChild(int descriptorLimit, int timeoutSeconds) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string limit = std::to_string(descriptorLimit), timeout = std::to_string(timeoutSeconds);
    char* argv[] = {const_cast<char*>(GATEWAY_UNDER_LIMIT), limit.data(), timeout.data(), nullptr};
    if (posix_spawn(&pid_, GATEWAY_UNDER_LIMIT, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    reader_ = std::thread([this] { ReadLines(); });
  }
  ~GatewayChild() {
    if (toChild_ >= 0) close(toChild_);  // the child releases its server and ends
    if (pid_ > 0) {
      int status = 0;
      auto deadline = Clock::now() + kWait * 2;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (fromChild_ >= 0) close(fromChild_);
  }

  // The gateway's port once it listens; 0 when it did not start.
  unsigned short Port() {
    std::string line;
    if (!WaitLine("PORT ", &line)) return 0;
    return static_cast<unsigned short>(std::stoi(line.substr(5)));
  }
  bool WaitLine(const std::string& start, std::string* found = nullptr, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] {
      for (const auto& l : lines_)
        if (l.rfind(start, 0) == 0) {
          if (found) *found = l;
          return true;
        }
      return false;
    });
  }
  int Count(const std::string& start) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(start, 0) == 0;
    }));
  }

 private:
  void ReadLines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fromChild_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(partial.substr(0, nl));
      }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Connections that connect and then send nothing. Each connect waits up to
// `wait` for its handshake (the kernel holds only a short queue of them for
// the gateway to accept) and the flood ends early once `enough` holds.
struct SilentFlood {
  std::vector<int> fds;
  SilentFlood(unsigned short port, int n, std::chrono::milliseconds wait = 3s,
              const std::function<bool()>& enough = nullptr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n && !(enough && enough()); ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(wait.count()));
      fds.push_back(fd);
    }
  }
  ~SilentFlood() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
  // Connections the gateway has closed by now (waits up to `wait` for `atLeast`).
  int Closed(int atLeast, std::chrono::milliseconds wait) {
    std::vector<bool> closed(fds.size(), false);
    int count = 0;
    const auto deadline = Clock::now() + wait;
    do {
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 100) > 0) {
        for (size_t i = 0; i < p.size(); ++i) {
          if (closed[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char b[64];
          if (recv(p[i].fd, b, sizeof b, 0) <= 0) {
            closed[i] = true;
            ++count;
          }
        }
      }
    } while (count < atLeast && Clock::now() < deadline);
    return count;
  }
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool SubmitAnswered(RawSp& sp) {
  if (!SendBytes(sp.sock, MakePdu(CMPP_SUBMIT, 77, SubmitBody(1, "hello")))) return false;
  auto resp = ReadPdu(sp.sock);
  return !resp.empty() && U32At(resp, 4) == CMPP_SUBMIT_RESP && U32At(resp, 8) == 77;
}

}  // namespace

// 300 silent connections against a limit of 512 descriptors: the gateway keeps
// 64 of them waiting for their login and closes the rest at once (long before
// their time-out), and a valid SP that comes while the 64 still wait logs in
// at once, taking the place of the oldest.
TEST(GatewayFlood, PendingLoginsAreCappedAndAPromptLoginGetsIn) {
  const int timeout = 6;
  GatewayChild gw(512, timeout);
  const unsigned short port = gw.Port();
  ASSERT_NE(port, 0);
  SilentFlood flood(port, 300);
  ASSERT_EQ(flood.fds.size(), 300u);
  const int closed = flood.Closed(300 - 64, 4s);
  EXPECT_EQ(closed, 300 - 64);  // the cap was reached, and holds exactly
  EXPECT_TRUE(gw.WaitLine("LOG 待登录的连接已有64个,关闭其中最早的连接."));

  const auto start = Clock::now();
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_LT(SecondsSince(start), timeout / 2.0);  // it waited for no time-out
  EXPECT_TRUE(SubmitAnswered(sp));
  // Its place came from the oldest waiting one; the other 63 still wait.
  EXPECT_EQ(flood.Closed(300 - 63, 2s), 300 - 63);
}

// A limit of 40 descriptors is below the cap: the flood takes the gateway to
// the limit and its accepts fail. The accept thread logs that once, goes on,
// and a valid SP logs in as soon as the flood is gone.
TEST(GatewayFlood, AcceptGoesOnAfterTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of this build open a pipe to test memory;
  // in a process out of descriptors they report false faults and end it.
  GTEST_SKIP() << "runs in the builds without the address and undefined-behaviour checks";
#endif
  const int timeout = 4;
  GatewayChild gw(40, timeout);
  const unsigned short port = gw.Port();
  ASSERT_NE(port, 0);
  const std::string limitReached = "LOG 接收连接失败,错误代码:10024,稍后继续接收.";
  SilentFlood flood(port, 120, 1s, [&] { return gw.Count(limitReached) > 0; });
  ASSERT_TRUE(gw.WaitLine(limitReached));  // the limit was really reached
  flood.CloseAll();

  const auto start = Clock::now();
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_LT(SecondsSince(start), timeout + 2.0);
  EXPECT_TRUE(SubmitAnswered(sp));
  EXPECT_TRUE(gw.WaitLine("LOG 恢复接收连接,期间接收失败"));
  EXPECT_EQ(gw.Count("LOG 接收连接失败.") , 0);  // the accept thread never gave up
  // One line per burst of failures, not one per failed accept.
  EXPECT_LE(gw.Count("LOG 接收连接失败,错误代码:"), 3);
}
