// A program that links the library and handles signals without SA_RESTART:
// a storm of signals at every thread of the process must not cut a link,
// refuse a login or end the server's accept loop.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

std::atomic<int> g_caught{0};
void Caught(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to every thread of the process, over and over, while it lives.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction sa{};
    sa.sa_handler = Caught;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    thread_ = std::thread([this] {
      const pid_t pid = getpid();
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      while (!stop_) {
        if (DIR* d = opendir("/proc/self/task")) {
          while (dirent* e = readdir(d)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            if (tid > 0 && tid != self) syscall(SYS_tgkill, pid, tid, SIGUSR1);
          }
          closedir(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    // Signals still pending at other threads are dropped, not taken by the
    // default action, which would end the process.
    signal(SIGUSR1, SIG_IGN);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(SignalStormOnSockets, WaitsAndAcceptsGoOnForTheTimeLeft) {
  RawListener gw;
  SignalStorm storm;
  // A peer that answers only after many signals have hit the waiting reader.
  // Joined on every way out (its accept gives up after a while on its own).
  std::jthread late([&] {
    TCPSocket conn;
    ASSERT_TRUE(gw.Accept(conn));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    SendBytes(conn, {1, 2, 3, 4});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.Close();
  });
  TCPSocket sp;
  ASSERT_EQ(sp.Create(SOCK_STREAM), 0);
  ASSERT_EQ(sp.Connect("127.0.0.1", gw.port), 0);
  char buf[4] = {0};
  const int before = g_caught.load();
  EXPECT_EQ(sp.Receive(buf, 4, 5), 0);
  EXPECT_EQ(buf[3], 4);
  EXPECT_GT(g_caught.load(), before);  // the storm did reach the threads
  late.join();
  // A time-out still ends on time: a silent peer gives 5, not 10004.
  RawListener quiet;
  TCPSocket q;
  ASSERT_EQ(q.Create(SOCK_STREAM), 0);
  ASSERT_EQ(q.Connect("127.0.0.1", quiet.port), 0);
  EXPECT_EQ(q.Receive(buf, 1, 1), TCPSocket::kTimeout);
  sp.Close();
  q.Close();
}

TEST(SignalStormOnLibrary, ServerAndClientKeepTheirLinks) {
  ClearLogs();
  ServerInbox().Clear();
  ClientInbox().Clear();
  SetKnownSps({{"SP0001", {"pw1", "1065"}}});
  const unsigned short port = FreePort();
  CCmppServer server;
  CCmppClient client;
  ASSERT_EQ(server.Start("127.0.0.1", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 1), 0);
  {
    SignalStorm storm;
    ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, CaptureLog), 0);
    // Idle links under the storm for longer than a read's time-out slice.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < 5; ++i) {
      char dest[32] = "13900001111";
      const uint32_t seq = client.GetSeqId();
      ASSERT_EQ(client.Submit(0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 15, "SP0001", "01", "000010", "", "", "1065", 1,
                              dest, 0, 2, "hi", ""),
                0);
      cmpp_smgtosp resp{};
      ASSERT_TRUE(ClientInbox().Take(
          [seq](const cmpp_smgtosp& m) { return m.Command_Id == CMPP_SUBMIT_RESP && m.Sequence_Id == seq; }, resp));
    }
    // New logins are still served while the accept thread is being hit.
    for (int i = 0; i < 3; ++i) {
      RawSp sp;
      uint32_t status = 9;
      ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0) << "login " << i;
      EXPECT_EQ(status, 0u);
    }
  }
  EXPECT_FALSE(HasLog("接收连接失败"));
  client.Release();
  server.Release();
}
