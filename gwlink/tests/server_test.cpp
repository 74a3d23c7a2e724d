// The gateway side against raw SPs on 127.0.0.1: start, logins, the list of
// 255, the answers of the per-SP threads, Deliver by service code, Release.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

struct Server : ::testing::Test {
  unsigned short port = FreePort();
  CCmppServer server;
  void SetUp() override {
    ClearLogs();
    ServerInbox().Clear();
    SetKnownSps({{"SP0001", {"pw1", "1065"}}, {"SP0002", {"pw2", "1065"}}, {"SP0003", {"pw3", ""}}});
    ASSERT_EQ(server.Start("127.0.0.1", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 1), 0);
    EXPECT_TRUE(HasLog("开始监听连接.\n"));
  }
  void TearDown() override { server.Release(); }

  // The CMPP_CONNECT_RESP goes out just before the SP is listed: a delivery
  // right after a login may still find no entry, so it is retried meanwhile.
  int DeliverToListed(uint64_t id, const char* dest, const char* content) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int r = server.Deliver(hton64(id), dest, "SVC", 0, 0, 15, "13900001111", 0, 0,
                             static_cast<unsigned char>(std::strlen(content)), content, "");
      if (r != 1 || std::chrono::steady_clock::now() > deadline) return r;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Reads PDUs (answering what the codec answers) until one with `cmd` arrives.
  static bool Expect(RawSp& sp, uint32_t cmd, cmpp_smgtosp* out = nullptr) {
    for (int i = 0; i < 20; ++i) {
      auto rec = std::make_unique<cmpp_smgtosp>();
      unsigned decode = 0;
      int r = sp.codec.RecvSmgMsg(sp.sock, rec.get(), decode);
      if (r == 5) continue;
      if (r != 0) return false;
      if (rec->Command_Id == cmd) {
        if (out) *out = *rec;
        return true;
      }
    }
    return false;
  }
};

}  // namespace

TEST_F(Server, StartTwiceAndPortInUse) {
  EXPECT_EQ(server.Start("127.0.0.1", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 1), 1);
  EXPECT_TRUE(HasLog("系统已经运行."));
  CCmppServer other;
  EXPECT_EQ(other.Start("127.0.0.1", port, nullptr, CaptureLog, CheckLogin, "123456", "MISC", 1), 10048);
  EXPECT_TRUE(HasLog("绑定失败,错误代码:10048.\n"));
  other.Release();
  EXPECT_TRUE(HasLog("系统没有启动."));
}

TEST_F(Server, LoginsAreCheckedByTheCallback) {
  struct Case {
    std::string name, secret;
    uint32_t status;
  } cases[] = {{"SP0001", "wrong", 3}, {"NOBODY", "pw1", 3}, {"SP0001", "pw1", 0}};
  for (const auto& c : cases) {
    RawSp sp;
    uint32_t status = 99;
    cmpp_smgtosp answer{};
    ASSERT_EQ(sp.Login(port, c.name, c.secret, 0x30, &status, &answer), 0) << c.name;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer.Body.Connect_Resp.Version, 0x30);
    if (c.status != 0) {
      EXPECT_TRUE(PeerClosed(sp.sock));  // refused: closed at once
    } else {
      EXPECT_TRUE(WaitForLog("登录成功,企业代码:SP0001.\n\n"));
      EXPECT_FALSE(PeerClosed(sp.sock, 1));
      // The gateway's digest over Status, the source digest and the secret.
      std::string input(4, '\0');
      auto seen = LastLogin();
      input.append(seen.auth.begin(), seen.auth.end());
      input += "pw1";
      MD5 md5;
      md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
      md5.finalize();
      unsigned char expect[16];
      md5.raw_digest(expect);
      EXPECT_EQ(std::memcmp(answer.Body.Connect_Resp.AuthenticationISMG, expect, 16), 0);
    }
  }
}

TEST_F(Server, FirstPduMustBeAConnectAndDigestsArriveWhole) {
  RawSp sp;
  ASSERT_EQ(sp.sock.Create(SOCK_STREAM), 0);
  ASSERT_EQ(sp.sock.Connect("127.0.0.1", port), 0);
  // A submit before the login is neither answered nor served.
  ASSERT_TRUE(SendBytes(sp.sock, MakePdu(CMPP_SUBMIT, 1, SubmitBody(1, "x"))));
  EXPECT_TRUE(PeerClosed(sp.sock));
  EXPECT_TRUE(WaitForLog("登录失败,RetCode:0,CmdID:4,Result:0.\n\n"));

  RawSp raw;
  ASSERT_EQ(raw.sock.Create(SOCK_STREAM), 0);
  ASSERT_EQ(raw.sock.Connect("127.0.0.1", port), 0);
  std::vector<unsigned char> body(27, 0);
  std::memcpy(body.data(), "SP01", 4);
  const unsigned char auth[16] = {1, 0, 2, 0, 0, 3, 4, 5, 6, 7, 8, 9, 0, 0, 10, 11};
  std::memcpy(body.data() + 6, auth, 16);
  body[22] = 0x30;
  body[26] = 42;  // Timestamp
  ASSERT_TRUE(SendBytes(raw.sock, MakePdu(CMPP_CONNECT, 1, body)));
  auto answer = ReadPdu(raw.sock);
  ASSERT_EQ(answer.size(), 33u);
  EXPECT_EQ(U32At(answer, 12), 3u);
  auto seen = LastLogin();
  EXPECT_EQ(seen.sourceAddr, "SP01");
  EXPECT_EQ(seen.auth, std::vector<unsigned char>(auth, auth + 16));
  EXPECT_EQ(seen.timestamp, 42u);
  auto none = std::make_unique<cmpp_sptosmg>();
  EXPECT_FALSE(ServerInbox().Take([](const cmpp_sptosmg&) { return true; }, *none, 200ms));
}

TEST_F(Server, AnswersAHundredDestinationSubmitAndHandsItOn) {
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  ASSERT_EQ(status, 0u);
  auto pdu = MakePdu(CMPP_SUBMIT, 77, SubmitBody(100, "hundred"));
  ASSERT_EQ(pdu.size(), 163u + 3200 + 7);
  ASSERT_TRUE(SendBytes(sp.sock, pdu));
  cmpp_smgtosp resp{};
  ASSERT_TRUE(Expect(sp, CMPP_SUBMIT_RESP, &resp));
  EXPECT_EQ(Val(resp.Sequence_Id), 77u);
  EXPECT_EQ(Val(resp.Body.Submit_Resp.Result), 0u);
  auto rec = std::make_unique<cmpp_sptosmg>();
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_SUBMIT, *rec));
  EXPECT_EQ(rec->Body.Submit.DestUsr_tl, 100);
  EXPECT_EQ(GetSubStr(rec->Body.Submit.Dest_terminal_Id[99], 32), "13900001099");
  EXPECT_EQ(Val(rec->Body.Submit.Msg_Id), Val(resp.Body.Submit_Resp.Msg_Id));
  std::string time, code;
  int seq = -1;
  ParseMsgid(rec->Body.Submit.Msg_Id, time, code, seq);
  EXPECT_EQ(code, "123456");

  // A terminate is answered and handed on; the SP's close ends its thread.
  ASSERT_TRUE(SendBytes(sp.sock, MakePdu(CMPP_TERMINATE, 78, {})));
  ASSERT_TRUE(Expect(sp, CMPP_TERMINATE_RESP));
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_TERMINATE, *rec));
}

// Submits sent back to back in one write, far more bytes than one read of the
// link takes, with PDUs of both sizes falling across every read's end: each is
// answered once, in order, and handed on whole. A PDU whose header came with
// the rest but whose body never does still ends the link after one time-out.
TEST_F(Server, PipelinedSubmitsAreEachAnsweredOnceInOrder) {
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  ASSERT_EQ(status, 0u);
  constexpr uint32_t kCount = 150;
  std::vector<unsigned char> burst;
  for (uint32_t seq = 1; seq <= kCount; ++seq) {
    auto pdu = MakePdu(CMPP_SUBMIT, seq, SubmitBody(seq % 3 == 0 ? 100 : 1, "四进付" + std::to_string(seq)));
    burst.insert(burst.end(), pdu.begin(), pdu.end());
  }
  ASSERT_GT(burst.size(), 2u * 64 * 1024);
  auto cut = MakePdu(CMPP_SUBMIT, kCount + 1, SubmitBody(1, "cut"));
  burst.insert(burst.end(), cut.begin(), cut.begin() + 20);  // the header and a little
  ASSERT_TRUE(SendBytes(sp.sock, burst));
  for (uint32_t seq = 1; seq <= kCount; ++seq) {
    auto resp = ReadPdu(sp.sock);
    ASSERT_EQ(resp.size(), 24u) << "answer " << seq;
    EXPECT_EQ(U32At(resp, 4), CMPP_SUBMIT_RESP);
    EXPECT_EQ(U32At(resp, 8), seq);
  }
  std::set<uint32_t> handedOn;
  auto rec = std::make_unique<cmpp_sptosmg>();
  while (handedOn.size() < kCount && ServerInbox().TakeCommand(CMPP_SUBMIT, *rec)) {
    const uint32_t seq = Val(rec->Sequence_Id);
    EXPECT_EQ(rec->Body.Submit.DestUsr_tl, seq % 3 == 0 ? 100 : 1) << seq;
    EXPECT_TRUE(handedOn.insert(seq).second) << "handed on twice: " << seq;
  }
  EXPECT_EQ(handedOn.size(), kCount);
  EXPECT_TRUE(PeerClosed(sp.sock)) << "the cut submit ends the link";
  EXPECT_TRUE(WaitForLog("接收消息失败,RetCode:10060.\n"));
}

TEST_F(Server, DeliverGoesByServiceCodeNeverToAnMtOnlyLink) {
  RawSp mtOnly, moLink, catchAll;
  uint32_t status = 9;
  ASSERT_EQ(mtOnly.Login(port, "SP0001", "pw1", 0, &status), 0);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(moLink.Login(port, "SP0002", "pw2", 1, &status), 0);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(DeliverToListed(5, "10650001", "content"), 0);
  cmpp_smgtosp got{};
  ASSERT_TRUE(Expect(moLink, CMPP_DELIVER, &got));  // the reader answers it
  EXPECT_EQ(GetSubStr(got.Body.Deliver.Msg_Content, got.Body.Deliver.Msg_Length), "content");
  EXPECT_EQ(Val(got.Body.Deliver.Msg_Id), hton64(5));
  auto rec = std::make_unique<cmpp_sptosmg>();
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_DELIVER_RESP, *rec));
  EXPECT_EQ(Val(rec->Body.Deliver_Resp.Msg_Id), hton64(5));
  // The MT-only link got nothing: the first thing it reads is the answer to its own link test.
  ASSERT_EQ(mtOnly.codec.SendActiveTest(mtOnly.sock, 50), 0);
  cmpp_smgtosp first{};
  unsigned decode = 0;
  ASSERT_EQ(mtOnly.codec.RecvSmgMsg(mtOnly.sock, &first, decode), 0);
  EXPECT_EQ(Val(first.Command_Id), CMPP_ACTIVE_TEST_RESP);

  EXPECT_EQ(server.Deliver(hton64(6), "99990000", "SVC", 0, 0, 15, "139", 0, 0, 1, "x", ""), 1);
  ASSERT_EQ(catchAll.Login(port, "SP0003", "pw3", 0x30, &status), 0);  // empty service code
  EXPECT_EQ(DeliverToListed(7, "99990000", "x"), 0);
  ASSERT_TRUE(Expect(catchAll, CMPP_DELIVER, &got));
  EXPECT_EQ(server.Deliver(hton64(8), "10650002", "SVC", 0, 0, 15, "139", 0, 0, 1, "y", ""), 0);
  ASSERT_TRUE(Expect(moLink, CMPP_DELIVER, &got));  // the earlier entry wins
  EXPECT_EQ(Val(got.Body.Deliver.Msg_Id), hton64(8));
  std::string longContent(161, 'z');
  EXPECT_EQ(server.Deliver(hton64(9), "10650002", "SVC", 0, 0, 15, "139", 0, 0, 161, longContent.c_str(), ""), -1);
}

TEST_F(Server, ListHolds255AndRefusesTheNext) {
  // 255 logins may take longer than three time-outs, after which a silent SP
  // is dropped and its entry freed: minutes on a busy machine under ThreadSanitizer.
  server.Release();
  ASSERT_EQ(server.Start("127.0.0.1", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 200), 0);
  std::vector<std::unique_ptr<RawSp>> sps;
  for (int i = 0; i < CCmppServer::kMaxClients; ++i) {
    auto sp = std::make_unique<RawSp>();
    uint32_t status = 9;
    ASSERT_EQ(sp->Login(port, "SP0001", "pw1", 0x30, &status), 0) << i;
    ASSERT_EQ(status, 0u) << i;
    sps.push_back(std::move(sp));
  }
  RawSp extra;
  uint32_t status = 9;
  ASSERT_EQ(extra.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  EXPECT_EQ(status, CCmppServer::kStatusListFull);
  EXPECT_TRUE(PeerClosed(extra.sock));
  EXPECT_TRUE(WaitForLog("企业代码:SP0001,已有255个客户端登录.\n\n"));

  sps.front()->sock.Close();  // its thread ends and frees its entry
  bool admitted = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !admitted && std::chrono::steady_clock::now() < until;) {
    RawSp again;
    ASSERT_EQ(again.Login(port, "SP0001", "pw1", 0x30, &status), 0);
    admitted = status == 0;
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Server, BadLengthsEndOnlyThatSpsThread) {
  RawSp bystander;
  uint32_t status = 9;
  ASSERT_EQ(bystander.Login(port, "SP0002", "pw2", 1, &status), 0);
  struct Case {
    std::vector<unsigned char> pdu;
    std::string log;
  };
  std::vector<unsigned char> tooLong(12, 0), tooShort(12, 0);
  PutU32(tooLong, 0, 5000);
  PutU32(tooLong, 4, CMPP_SUBMIT);
  PutU32(tooShort, 0, 8);
  Case cases[] = {{tooLong, "接收消息失败,RetCode:4.\n"},
                  {tooShort, "接收消息失败,RetCode:4.\n"},
                  {MakePdu(CMPP_CANCEL, 1, std::vector<unsigned char>(9, 0)), "接收消息失败,Result:4.\n"},
                  {MakePdu(0x99, 1, {}), "接收消息失败,Result:2.\n"}};
  for (const auto& c : cases) {
    ClearLogs();
    RawSp sp;
    ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
    ASSERT_TRUE(SendBytes(sp.sock, c.pdu));
    EXPECT_TRUE(PeerClosed(sp.sock));
    EXPECT_TRUE(WaitForLog(c.log)) << c.log;
  }
  // The other SP is still served.
  ASSERT_EQ(bystander.codec.SendActiveTest(bystander.sock, 3), 0);
  EXPECT_TRUE(Expect(bystander, CMPP_ACTIVE_TEST_RESP));
}

TEST(ServerLifecycle, ReleaseClosesEveryConnectionAndEndsEveryThread) {
  const int baseline = BaselineThreadCount();
  ClearLogs();
  SetKnownSps({{"SP0001", {"pw1", "1065"}}});
  unsigned short port = FreePort();
  RawSp a, b;
  {
    CCmppServer server;
    ASSERT_EQ(server.Start("", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 1), 0);
    uint32_t status = 9;
    ASSERT_EQ(a.Login(port, "SP0001", "pw1", 0x30, &status), 0);
    ASSERT_EQ(b.Login(port, "SP0001", "pw1", 1, &status), 0);
    ASSERT_TRUE(WaitForLog("登录成功"));
    server.Release();
    EXPECT_TRUE(HasLog("系统正常终止."));
    EXPECT_TRUE(PeerClosed(a.sock));
    EXPECT_TRUE(PeerClosed(b.sock));
    RawSp late;
    EXPECT_NE(late.Login(port, "SP0001", "pw1", 0x30), 0);  // no longer listening
    // Deliver needs only a listed connection; they are all gone now.
    EXPECT_EQ(server.Deliver(0, "1065", "", 0, 0, 0, "", 0, 0, 0, "", ""), 1);
  }
  EXPECT_TRUE(WaitThreadsAtMost(baseline));
}
