// What the gateway side answers on the wire, byte for byte: the refusal of a
// protocol version it does not speak (in a layout that version's client
// reads), the query answer, and the bound on a login however it is dripped.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

struct ServerAnswers : ::testing::Test {
  unsigned short port = FreePort();
  CCmppServer server;
  void Start(int timeoutSeconds = 3) {
    ClearLogs();
    SetKnownSps({{"SP0001", {"pw1", "1065"}}});
    ASSERT_EQ(server.Start("127.0.0.1", port, nullptr, CaptureLog, CheckLogin, "123456", "MISC", timeoutSeconds), 0);
  }
  void TearDown() override { server.Release(); }
  // A connected socket that has sent CMPP_CONNECT with the given version.
  void ConnectWith(TCPSocket& s, unsigned char version, uint32_t seq) {
    ASSERT_EQ(s.Create(SOCK_STREAM), 0);
    ASSERT_EQ(s.Connect("127.0.0.1", port), 0);
    TestCodec codec;
    ASSERT_EQ(codec.SendConnect(s, seq, "SP0001", "pw1", version), 0);
  }
};

std::vector<unsigned char> Header(uint32_t length, uint32_t cmd, uint32_t seq) {
  std::vector<unsigned char> h(12);
  PutU32(h, 0, length);
  PutU32(h, 4, cmd);
  PutU32(h, 8, seq);
  return h;
}

}  // namespace

// A version other than 3.0 and the 0 and 1 of the double-link mode is refused
// before the login check runs, and the connection closed: one above 3.0 with
// status 4 (version too high), a lower one with 5 (other error). A 2.0
// client (or older) gets the 2.0 layout, whose Status is one byte.
TEST_F(ServerAnswers, AnotherVersionIsRefusedInItsOwnLayout) {
  Start();
  auto v20 = [](unsigned char status) {
    std::vector<unsigned char> a = Header(30, CMPP_CONNECT_RESP, 41);
    a.push_back(status);
    a.insert(a.end(), 16, 0);
    a.push_back(0x30);
    return a;
  };
  auto v30 = [](unsigned char status) {
    std::vector<unsigned char> a = Header(33, CMPP_CONNECT_RESP, 41);
    a.insert(a.end(), {0, 0, 0, status});
    a.insert(a.end(), 16, 0);
    a.push_back(0x30);
    return a;
  };
  const struct {
    unsigned char version;
    std::vector<unsigned char> answer;
  } cases[] = {{0x20, v20(5)}, {0x13, v20(5)}, {0x02, v20(5)}, {0x21, v30(5)}, {0x2f, v30(5)},
               {0x31, v30(4)}, {0xff, v30(4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    const int checks = LastLogin().calls;
    TCPSocket s;
    ConnectWith(s, c.version, 41);
    EXPECT_EQ(ReadBytes(s, c.answer.size()), c.answer);
    EXPECT_TRUE(PeerClosed(s));
    EXPECT_EQ(LastLogin().calls, checks);
    s.Close();
  }
  EXPECT_TRUE(HasLog("不支持的协议版本:0x20"));
  // The versions it speaks log in as before.
  for (unsigned char version : {0x00, 0x01, 0x30}) {
    RawSp sp;
    uint32_t status = 9;
    EXPECT_EQ(sp.Login(port, "SP0001", "pw1", version, &status), 0) << static_cast<int>(version);
    EXPECT_EQ(status, 0u);
  }
}

// CMPP_QUERY_RESP repeats the query's Time (the day asked about), its type
// and code, with the eight counters zero.
TEST_F(ServerAnswers, QueryAnswerEchoesTheDay) {
  Start();
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  std::vector<unsigned char> query = Bytes("20261214");
  query.push_back(1);
  const std::vector<unsigned char> code = Bytes("1065000001");
  query.insert(query.end(), code.begin(), code.end());
  query.insert(query.end(), 8, 0);  // Reserve
  ASSERT_TRUE(SendBytes(sp.sock, MakePdu(CMPP_QUERY, 9, query)));
  std::vector<unsigned char> expected = Header(63, CMPP_QUERY_RESP, 9);
  const std::vector<unsigned char> day = Bytes("20261214");
  expected.insert(expected.end(), day.begin(), day.end());
  expected.push_back(1);
  expected.insert(expected.end(), code.begin(), code.end());
  expected.insert(expected.end(), 32, 0);
  EXPECT_EQ(ReadPdu(sp.sock), expected);
}

// The whole CMPP_CONNECT must arrive within one time-out of the connect,
// silence first included: a peer that is silent for most of it and then
// drips is closed at one time-out, not at two. One that sends in time after
// its silence logs in.
TEST_F(ServerAnswers, LoginIsBoundByOneTimeOutHoweverItIsDripped) {
  const int timeout = 3;
  Start(timeout);
  std::vector<unsigned char> connect;
  {
    SocketPair p;
    TestCodec c;
    c.SendConnect(p.a, 1, "SP0001", "pw1", 0x30);
    connect = ReadPdu(p.b);
  }
  ASSERT_EQ(connect.size(), 39u);
  const struct {
    const char* name;
    int silentMs;
    int dripMs;  // between bytes; 0: all at once
    bool logsIn;
  } cases[] = {{"silent, then in time", 2000, 0, true}, {"silent, then dripped", 2000, 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCPSocket s;
    ASSERT_EQ(s.Create(SOCK_STREAM), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s.Connect("127.0.0.1", port), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.silentMs));
    if (c.dripMs == 0) {
      ASSERT_TRUE(SendBytes(s, connect));
      auto resp = ReadPdu(s);
      ASSERT_EQ(resp.size(), 33u);
      EXPECT_EQ(U32At(resp, 12), 0u);
      EXPECT_EQ(c.logsIn, true);
    } else {
      // Drip until the gateway closes; 39 bytes at 100 ms would end at 5.9 s.
      size_t sent = 0;
      while (sent < connect.size() &&
             ::send(static_cast<int>(s.m_hSocket), &connect[sent], 1, MSG_NOSIGNAL) == 1) {
        ++sent;
        if (!Silent(s, 0)) break;  // closed: the read end is ready
        std::this_thread::sleep_for(std::chrono::milliseconds(c.dripMs));
      }
      EXPECT_TRUE(PeerClosed(s, 10));
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(sent, connect.size());
      EXPECT_GE(took, timeout - 0.3);
      EXPECT_LT(took, timeout + 1.5);  // two time-outs would be 6 s
    }
    s.Close();
  }
  EXPECT_TRUE(HasLog("登录失败,RetCode:10060"));
}
