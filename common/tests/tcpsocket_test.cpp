#include "common/TCPSocket.h"

#include "common/PduRead.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <thread>

namespace {

unsigned short PortOf(const TCPSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(static_cast<int>(static_cast<unsigned int>(s)), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 with a kernel-chosen port, and one
// connected pair through it.
struct Loopback : ::testing::Test {
  TCPSocket listener, client, server;
  void SetUp() override {
    ASSERT_EQ(listener.Create(SOCK_STREAM), 0);
    ASSERT_EQ(listener.Bind(0, "127.0.0.1"), 0);
    ASSERT_EQ(listener.Listen(5), 0);
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    ASSERT_EQ(client.Connect("127.0.0.1", PortOf(listener)), 0);
    ASSERT_EQ(listener.Accept(&server), 0);
    EXPECT_EQ(server.m_strPeerAddress, "127.0.0.1");
  }
  void TearDown() override {
    client.Close();
    server.Close();
    listener.Close();
  }
};

bool NoDelay(unsigned int handle) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

}  // namespace

// Small PDUs must not wait for the peer's delayed acknowledgement: both ends
// of a link send each write at once, whoever made the listener.
TEST_F(Loopback, BothEndsSendAtOnce) {
  EXPECT_TRUE(NoDelay(client));
  EXPECT_TRUE(NoDelay(server));

  int raw = ::socket(AF_INET, SOCK_STREAM, 0);  // a listener without the option
  ASSERT_GE(raw, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(raw, 1), 0);
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_FALSE(NoDelay(static_cast<unsigned int>(raw)));
  TCPSocket c, accepted;
  ASSERT_EQ(c.Create(SOCK_STREAM), 0);
  ASSERT_EQ(c.Connect("127.0.0.1", ntohs(a.sin_port)), 0);
  TCPSocket listener(static_cast<unsigned int>(raw));
  ASSERT_EQ(listener.Accept(&accepted), 0);
  EXPECT_TRUE(NoDelay(accepted));
  accepted.Close();
  c.Close();
  listener.Close();
}

// A quiet link gives back what it holds once per wait, and the wait goes on:
// a PDU that comes after is read, and an idle read still ends at its whole
// time-out with result 5.
TEST_F(Loopback, StreamGivesBackWhenQuietAndWaitsOn) {
  std::mutex m;
  std::condition_variable cv;
  int quiet = 0;
  PduStream stream;
  stream.SetIdleHook(std::chrono::milliseconds(50), [&] {
    {
      std::lock_guard<std::mutex> g(m);
      ++quiet;
    }
    cv.notify_all();
    return true;
  });
  const unsigned char activeTest[12] = {0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0, 7};
  std::thread sender([&] {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return quiet == 1; });  // sent only once the reader has given back
    EXPECT_EQ(client.Send(reinterpret_cast<const char*>(activeTest), 12, 5), 0);
  });
  char got[12] = {0};
  {
    PduRead read(server, 30, false, &stream);
    EXPECT_EQ(read.ReadHeader(got, 12), 0);
  }
  sender.join();
  EXPECT_EQ(std::memcmp(got, activeTest, 12), 0);
  EXPECT_EQ(quiet, 1);

  const auto begin = std::chrono::steady_clock::now();
  PduRead idle(server, 1, false, &stream);
  EXPECT_EQ(idle.ReadHeader(got, 12), TCPSocket::kTimeout);
  // Not cut short by the hook (which fires after 50 ms); the wait's own
  // clock counts whole milliseconds, so allow it a little less than 1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  EXPECT_EQ(quiet, 2);
}

TEST_F(Loopback, ExactLengthInPieces) {
  std::string payload(100000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  std::thread sender([&] { EXPECT_EQ(client.Send(payload.data(), static_cast<int>(payload.size()), 5), 0); });
  std::string got(payload.size(), '\0');
  EXPECT_EQ(server.Receive(got.data(), static_cast<int>(got.size()), 5), 0);
  sender.join();
  EXPECT_EQ(got, payload);
}

TEST_F(Loopback, ZeroLengthAndPollTimeout) {
  char b[4];
  EXPECT_EQ(server.Receive(b, 0, 5), 0);
  EXPECT_EQ(client.Send(b, 0, 5), 0);
  EXPECT_EQ(server.Receive(b, 4, 0), 5);  // time-out 0: a poll
}

TEST_F(Loopback, TimeoutWhenSilent) {
  char b[4];
  EXPECT_EQ(server.Receive(b, 4, 1), 5);
}

TEST_F(Loopback, PeerCloseKeepsTheBytesRead) {
  ASSERT_EQ(client.Send("abc", 3, 5), 0);
  client.Close();
  char b[10] = {0};
  EXPECT_EQ(server.Receive(b, 10, 5), -1);
  EXPECT_EQ(std::string(b, 3), "abc");
}

TEST_F(Loopback, SendToResetPeerReportsSocketError) {
  server.Close();
  std::string big(1 << 20, 'y');
  int r = 0;
  for (int i = 0; i < 20 && r == 0; ++i) r = client.Send(big.data(), static_cast<int>(big.size()), 2);
  EXPECT_TRUE(r == 10054 || r == 10053 || r == -1) << r;  // never SIGPIPE
}

// Waits (generously) until thread `tid` of this process sleeps in system call `nr`.
static bool InSystemCall(const std::atomic<pid_t>& tid, long nr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tid != 0) {
      std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long current = -1;
      if (f >> current && current == nr) return true;  // "running" while on a core: no number
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(TCPSocket, CloseIsIdempotentAndCopiesShareTheHandle) {
  TCPSocket s;
  EXPECT_EQ(s.Close(), 0);
  ASSERT_EQ(s.Create(SOCK_STREAM), 0);
  unsigned int h = s;
  EXPECT_NE(h, 0u);
  TCPSocket copy(s);
  EXPECT_EQ(static_cast<unsigned int>(copy), h);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(static_cast<unsigned int>(s), 0u);
  EXPECT_EQ(s.Close(), 0);
  EXPECT_EQ(static_cast<unsigned int>(copy), h);  // the copy still names the old value
}

TEST(TCPSocket, ConnectErrors) {
  TCPSocket s;
  ASSERT_EQ(s.Create(SOCK_STREAM), 0);
  EXPECT_NE(s.Connect("localhost", 7890), 0);  // no name lookup
  s.Close();
  // A port nobody listens on: connection refused.
  TCPSocket l;
  ASSERT_EQ(l.Create(SOCK_STREAM), 0);
  ASSERT_EQ(l.Bind(0, "127.0.0.1"), 0);
  unsigned short port = PortOf(l);
  l.Close();
  ASSERT_EQ(s.Create(SOCK_STREAM), 0);
  EXPECT_EQ(s.Connect("127.0.0.1", port), 10061);
  s.Close();
}

TEST(TCPSocket, BindToEveryAddressAndAcceptInterruptedByClose) {
  TCPSocket l;
  ASSERT_EQ(l.Create(SOCK_STREAM), 0);
  ASSERT_EQ(l.Bind(0, ""), 0);
  ASSERT_EQ(l.Listen(5), 0);
  TCPSocket c;
  ASSERT_EQ(c.Create(SOCK_STREAM), 0);
  EXPECT_EQ(c.Connect("127.0.0.1", PortOf(l)), 0);
  TCPSocket a;
  EXPECT_EQ(l.Accept(&a), 0);
  a.Close();
  c.Close();

  TCPSocket l2 = l;  // another thread closes through its copy
  TCPSocket got;
  int result = -99;
  std::atomic<pid_t> acceptor{0};
  std::thread t([&] {
    acceptor = gettid();
    result = l.Accept(&got);
  });
  // Closed only once the other thread waits inside accept: that wait is what the close must end.
  const bool waiting = InSystemCall(acceptor, SYS_accept4);
  l2.Close();
  t.join();
  ASSERT_TRUE(waiting) << "the accepting thread never waited in accept4";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(static_cast<unsigned int>(got), TCPSocket::kInvalidSocket);
}
