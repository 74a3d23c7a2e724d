// The gateway side against hostile peers on 127.0.0.1: logins that drip or
// stay silent, an SP that never reads, an SP that goes silent after its
// login. None of them may keep a valid SP out or waiting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

struct HostileServer : ::testing::Test {
  unsigned short port = FreePort();
  CCmppServer server;
  void Start(int timeoutSeconds) {
    ClearLogs();
    SetKnownSps({{"SP0001", {"pw1", "1065"}}, {"SP0002", {"pw2", "2000"}}});
    ASSERT_EQ(server.Start("127.0.0.1", port, nullptr, CaptureLog, CheckLogin, "123456", "MISC", timeoutSeconds), 0);
  }
  void TearDown() override { server.Release(); }

  static std::unique_ptr<RawSp> LoggedIn(unsigned short port, const char* name, const char* secret) {
    auto sp = std::make_unique<RawSp>();
    uint32_t status = 9;
    EXPECT_EQ(sp->Login(port, name, secret, 1, &status), 0);
    EXPECT_EQ(status, 0u);
    return sp;
  }
  // Submits once and reads the answer: true when the CMPP_SUBMIT_RESP came.
  static bool SubmitAnswered(RawSp& sp) {
    std::vector<unsigned char> pdu = MakePdu(CMPP_SUBMIT, 77, SubmitBody(1, "hello"));
    if (!SendBytes(sp.sock, pdu)) return false;
    auto resp = ReadPdu(sp.sock);
    return !resp.empty() && U32At(resp, 4) == CMPP_SUBMIT_RESP && U32At(resp, 8) == 77;
  }
  // The gateway's end of an SP's connection, in this process: the socket
  // whose peer is the SP's own address. -1 when there is none.
  static int GatewayEndOf(TCPSocket& sp) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(static_cast<int>(sp.m_hSocket), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_port == mine.sin_port &&
          peer.sin_addr.s_addr == mine.sin_addr.s_addr)
        return fd;
    }
    return -1;
  }
  static bool Connected(TCPSocket& s, unsigned short port) {
    return s.Create(SOCK_STREAM) == 0 && s.Connect("127.0.0.1", port) == 0;
  }
};

}  // namespace

// Peers that hold their login open: each is closed once one time-out has
// passed in total, and a valid SP that comes meanwhile logs in at once,
// while every one of them is still connected.
TEST_F(HostileServer, SlowOrSilentLoginsKeepNoSpOut) {
  Start(3);
  const std::vector<unsigned char> connect = [] {
    SocketPair p;
    TestCodec c;
    c.SendConnect(p.a, 1, "SP0001", "pw1", 0x30);
    return ReadPdu(p.b);
  }();
  ASSERT_EQ(connect.size(), 39u);

  struct Case {
    const char* name;
    int peers;
    int dripMs;  // 0: silent
  } cases[] = {{"one byte every 700 ms", 3, 700}, {"silent", 200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TCPSocket>> peers;
    for (int i = 0; i < c.peers; ++i) {
      peers.push_back(std::make_unique<TCPSocket>());
      ASSERT_TRUE(Connected(*peers.back(), port));
    }
    std::atomic<bool> dripping{c.dripMs != 0};
    std::thread drip([&] {
      for (size_t i = 0; dripping && i < connect.size(); ++i) {
        for (auto& p : peers) ::send(static_cast<int>(p->m_hSocket), &connect[i], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.dripMs));
      }
    });
    // The valid SP is served while the others still hold their connections
    // (the last ones at least: each is dropped one time-out after its
    // connect), where a login after them used to wait for all of them.
    auto sp = LoggedIn(port, "SP0002", "pw2");
    EXPECT_TRUE(SubmitAnswered(*sp));
    int open = 0;
    for (auto& p : peers) open += Silent(*p, 0) ? 1 : 0;
    EXPECT_GE(open, 1);
    // Then each of them is dropped: 39 bytes at 700 ms would take 27 s.
    int closed = 0;
    for (auto& p : peers) closed += PeerClosed(*p, 10) ? 1 : 0;
    EXPECT_EQ(closed, c.peers);
    dripping = false;
    drip.join();
    for (auto& p : peers) p->Close();
  }
}

// An SP that never reads fills its socket: sends to it stall for one
// time-out, then its link is dropped. Meanwhile another SP logs in, submits
// and gets its MO, all inside that one stalled send.
TEST_F(HostileServer, AnSpThatNeverReadsStallsOnlyItself) {
  // Long enough for the other SP's work on a busy machine; the test waits
  // for the stall's end, not for a fixed time.
  constexpr int kTimeout = 12;
  Start(kTimeout);
  // Small buffers at both ends, so that a few MOs fill the link: the fill of
  // megabytes a loopback link grows to would take long enough on a busy
  // machine to outlast the three silent time-outs that drop this SP anyway.
  RawSp stuck;
  ASSERT_EQ(stuck.sock.Create(SOCK_STREAM), 0);
  const int bufferSize = 4096;
  ::setsockopt(static_cast<int>(stuck.sock.m_hSocket), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  ASSERT_EQ(stuck.sock.Connect("127.0.0.1", port), 0);
  ASSERT_EQ(stuck.codec.SendConnect(stuck.sock, stuck.codec.IncreaseSeqId(), "SP0001", "pw1", 1), 0);
  cmpp_smgtosp accepted{};
  unsigned int decode = 0;
  ASSERT_EQ(stuck.codec.RecvSmgMsg(stuck.sock, &accepted, decode), 0);
  ASSERT_EQ(Val(accepted.Command_Id), CMPP_CONNECT_RESP);
  ASSERT_EQ(Val(accepted.Body.Connect_Resp.Status), 0u);
  // Listed just after its CMPP_CONNECT_RESP went out: until then a delivery finds nobody.
  int first = 1;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (first = server.Deliver(hton64(1), "1065", "SVC", 0, 0, 15, "13900001111", 0, 0, 1, "a", "")) == 1 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(first, 0) << "the SP was never listed";
  const int gatewayEnd = GatewayEndOf(stuck.sock);
  ASSERT_GE(gatewayEnd, 0);
  ::setsockopt(gatewayEnd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  std::atomic<int> delivered{0};
  std::atomic<bool> done{false};
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::atomic<int64_t> callStartMs{nowMs()};  // when the send in progress began
  int last = 0;
  const std::string text(160, 'x');
  // Joins on every way out; a send ends at the latest one time-out after it began.
  std::jthread flood([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      callStartMs = nowMs();
      last = server.Deliver(hton64(1), "1065", "SVC", 0, 0, 15, "13900001111", 0, 0, 160, text.c_str(), "");
      if (last != 0) break;
      ++delivered;
    }
    done = true;
  });
  // A send is stuck once one has been under way for a second: one to a
  // reading peer takes microseconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && nowMs() - callStartMs.load() < 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(done.load()) << "the flood ended with " << last << " after " << delivered.load() << " MOs";
  const int stuckAfter = delivered.load();
  std::printf("[ gwlink ] the send stalled after %d MOs\n", stuckAfter);
  auto other = LoggedIn(port, "SP0002", "pw2");
  EXPECT_TRUE(SubmitAnswered(*other));
  EXPECT_EQ(server.Deliver(hton64(2), "2000", "SVC", 0, 0, 15, "13900001111", 0, 0, 3, "abc", ""), 0);
  auto mo = ReadPdu(other->sock, 30);
  ASSERT_FALSE(mo.empty());
  EXPECT_EQ(U32At(mo, 4), CMPP_DELIVER);
  // All of that came while the send judged stuck was still waiting: the race was met.
  EXPECT_FALSE(done.load()) << "the stalled send ended before the other SP was served";
  flood.join();
  EXPECT_EQ(delivered.load(), stuckAfter);
  EXPECT_EQ(last, 5);
  // The other link still serves; the stalled one is gone.
  EXPECT_TRUE(SubmitAnswered(*other));
  EXPECT_TRUE(WaitForLog("接收消息失败,RetCode:-1.\n"));
  int r = 0;  // the entry goes right after that line
  for (int i = 0; i < 500 && (r = server.Deliver(hton64(3), "1065", "SVC", 0, 0, 15, "1390", 0, 0, 1, "a", "")) != 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r, 1);
}

// A logged-in SP that sends nothing for three time-outs is dropped; one that
// sends link tests stays.
TEST_F(HostileServer, SilentSpIsDroppedAfterThreeTimeOuts) {
  Start(1);
  auto silent = LoggedIn(port, "SP0001", "pw1");
  auto alive = LoggedIn(port, "SP0002", "pw2");
  std::atomic<bool> closed{false};
  std::jthread watch([&] { closed = PeerClosed(silent->sock, 15); });  // joins on every way out
  // Link tests from `alive` every half time-out, until the silent one is gone and a while after.
  int answered = 0;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(SendBytes(alive->sock, MakePdu(CMPP_ACTIVE_TEST, static_cast<uint32_t>(i), {})));
    auto resp = ReadPdu(alive->sock);
    answered += !resp.empty() && U32At(resp, 4) == CMPP_ACTIVE_TEST_RESP;
    std::this_thread::sleep_for(500ms);
  }
  watch.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(answered, 14);
  EXPECT_TRUE(HasLog("接收消息失败,RetCode:5.\n"));
  EXPECT_EQ(server.Deliver(hton64(3), "1065", "SVC", 0, 0, 15, "13900001111", 0, 0, 3, "abc", ""), 1);
}
