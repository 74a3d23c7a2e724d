// The SP side: against the library's own gateway side on 127.0.0.1, and
// against raw gateways where the wire itself is checked (version bytes of the
// double links, relogin after a dropped or refused link, link tests).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

// The test gateway: the library's server with three known SPs.
struct ClientServer : ::testing::Test {
  unsigned short port = FreePort();
  CCmppServer server;
  CCmppClient client;
  void SetUp() override {
    ClearLogs();
    ServerInbox().Clear();
    ClientInbox().Clear();
    SetKnownSps({{"SP0001", {"pw1", "1065"}}, {"SP0002", {"pw2", "2066"}}});
    // Not 1 s: the gateway drops an SP silent for three time-outs, and a busy
    // machine can hold the client's next PDU back for more than 3 s.
    ASSERT_EQ(server.Start("127.0.0.1", port, OnServerMessage, CaptureLog, CheckLogin, "123456", "MISC", 5), 0);
  }
  void TearDown() override {
    client.Release();
    server.Release();
  }
  int Submit(int n, const std::string& content) {
    std::vector<char> dest(static_cast<size_t>(n) * 32, 0);
    for (int i = 0; i < n; ++i) std::snprintf(dest.data() + 32 * i, 32, "1390000%04d", i);
    return client.Submit(0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 15, "SP0001", "01", "000010", "", "", "1065",
                         static_cast<unsigned char>(n), dest.data(), 0, static_cast<unsigned char>(content.size()),
                         content.data(), "");
  }
};

// One login as a raw gateway sees it: the version byte, or 0xFF when none came.
unsigned AcceptLogin(RawListener& gw, TCPSocket& conn, TestCodec& codec, uint32_t status) {
  if (!gw.Accept(conn)) return 0xFF;
  auto rec = std::make_unique<cmpp_sptosmg>();
  unsigned decode = 0;
  if (codec.RecvSpMsg(conn, rec.get(), decode) != 0 || rec->Command_Id != CMPP_CONNECT) return 0xFF;
  const unsigned char digest[16] = {0};
  codec.SendConnectResp(conn, rec->Sequence_Id, status, digest, 0x30);
  return rec->Body.Connect.Version;
}

// Reads (and lets the codec answer) until `cmd` arrives; false when the link fails first.
// A PDU read whole still arrived when only its automatic answer failed: a client
// that terminates awaits no answer, and its close resets the link when answers of
// ours lie unread there.
bool AwaitCommand(TCPSocket& conn, TestCodec& codec, uint32_t cmd, cmpp_sptosmg* out = nullptr) {
  for (int i = 0; i < 20; ++i) {
    auto rec = std::make_unique<cmpp_sptosmg>();  // zeroed: a header is stored only when it was read
    unsigned decode = 0;
    int r = codec.RecvSpMsg(conn, rec.get(), decode);
    if (r == 5) continue;
    const bool readWhole = r == 0 || (r != 4 && rec->Total_Length != 0);  // 4: a header that cannot be framed
    if (!readWhole) return false;
    if (rec->Command_Id == cmd) {
      if (out) *out = *rec;
      return true;
    }
    if (r != 0) return false;
  }
  return false;
}

// The submit answers a client's callback has seen, by Sequence_Id.
struct AnswerCount {
  std::mutex m;
  std::condition_variable cv;
  std::set<uint32_t> seqs;
  size_t Seen() {
    std::lock_guard<std::mutex> g(m);
    return seqs.size();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kWait, [&] { return seqs.size() >= n; });
  }
};
AnswerCount g_answers;
void CountSubmitResp(cmpp_smgtosp msg) {
  if (msg.Command_Id != CMPP_SUBMIT_RESP) return;
  {
    std::lock_guard<std::mutex> g(g_answers.m);
    g_answers.seqs.insert(msg.Sequence_Id);
  }
  g_answers.cv.notify_all();
}

// TCP_NODELAY of every socket of this process with `port` at either end.
std::vector<bool> NoDelayOfSocketsOn(unsigned short port) {
  std::vector<bool> found;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0)
      continue;  // not a connected IPv4 socket
    if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    int on = 0;
    socklen_t len = sizeof on;
    found.push_back(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0);
  }
  closedir(d);
  return found;
}

}  // namespace

TEST(ClientAlone, ResultsBeforeAnyStart) {
  CCmppClient c;
  EXPECT_EQ(c.Release(), 1);
  char dest[32] = "13900001111";
  EXPECT_EQ(c.Submit(0, 1, 1, 0, 0, "", 0, "", 0, 0, 0, 0, "", "", "", "", "", "", 1, dest, 0, 0, "", ""), 1);
  EXPECT_EQ(c.Query("20261214", 0, ""), 1);
  EXPECT_EQ(c.Cancel(0), 1);
  EXPECT_EQ(c.ActiveTest(), 1);
  EXPECT_EQ(c.Start("127.0.0.1", 1, "SP0001", "pw", 0x30, 1, nullptr, 3, nullptr), 2);
  EXPECT_EQ(c.Release(), 1);  // a bad mode leaves it stopped
}

// A caller that fills its window and then waits until a quarter of it is
// free, against the library's own gateway, neither side's code here setting
// any socket option: every submit is answered, and both ends of the link
// send each PDU at once, so no answer waits for a delayed acknowledgement.
TEST_F(ClientServer, PausingCallerGetsEveryAnswerOnLinksThatSendAtOnce) {
  {
    std::lock_guard<std::mutex> g(g_answers.m);
    g_answers.seqs.clear();
  }
  ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 5, CountSubmitResp, 0, nullptr), 0);
  const std::vector<bool> ends = NoDelayOfSocketsOn(port);
  ASSERT_EQ(ends.size(), 2u);  // the client's socket and the one the gateway accepted
  EXPECT_TRUE(ends[0]);
  EXPECT_TRUE(ends[1]);

  constexpr size_t kTotal = 400, kWindow = 16;
  for (size_t sent = 0; sent < kTotal; ++sent) {
    if (sent - g_answers.Seen() >= kWindow) {
      ASSERT_TRUE(g_answers.WaitFor(sent - kWindow + kWindow / 4)) << sent;
    }
    ASSERT_EQ(Submit(1, "pause"), 0) << sent;
  }
  ASSERT_TRUE(g_answers.WaitFor(kTotal));
  EXPECT_EQ(g_answers.Seen(), kTotal);  // each Sequence_Id once
  for (size_t i = 0; i < kTotal; ++i) {
    auto rec = std::make_unique<cmpp_sptosmg>();
    ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_SUBMIT, *rec)) << i;
  }
}

TEST_F(ClientServer, LoginRefusedWithStatusThree) {
  EXPECT_EQ(client.Start("127.0.0.1", port, "SP0001", "wrong", 0x30, 1, OnClientMessage, 0, nullptr), 13);
  EXPECT_EQ(client.Release(), 1);  // it stays stopped
}

TEST_F(ClientServer, SessionOfSubmitsQueryCancelDeliverAndRelease) {
  ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, CaptureLog), 0);
  EXPECT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, CaptureLog), 3);

  // Submits with 1 and 3 destinations, each answered with its own Msg_Id.
  std::set<uint64_t> ids;
  for (int n : {1, 3}) {
    uint32_t seq = client.GetSeqId();
    ASSERT_EQ(Submit(n, "hello"), 0);
    cmpp_smgtosp resp{};
    ASSERT_TRUE(ClientInbox().Take([seq](const cmpp_smgtosp& m) {
      return m.Command_Id == CMPP_SUBMIT_RESP && m.Sequence_Id == seq;
    }, resp));
    EXPECT_EQ(Val(resp.Body.Submit_Resp.Result), 0u);
    auto rec = std::make_unique<cmpp_sptosmg>();
    ASSERT_TRUE(ServerInbox().Take([seq](const cmpp_sptosmg& m) {
      return m.Command_Id == CMPP_SUBMIT && m.Sequence_Id == seq;
    }, *rec));
    EXPECT_EQ(rec->Body.Submit.DestUsr_tl, n);
    EXPECT_EQ(Val(rec->Body.Submit.Msg_Id), Val(resp.Body.Submit_Resp.Msg_Id));
    std::string time, code;
    int s = -1;
    ParseMsgid(resp.Body.Submit_Resp.Msg_Id, time, code, s);
    EXPECT_EQ(code, "123456");
    EXPECT_EQ(time.size(), 10u);
    ids.insert(Val(resp.Body.Submit_Resp.Msg_Id));
  }
  // 100 destinations do not fit the client's 1024-byte build buffer: refused before
  // the wire. The gateway side takes them from an SP that builds larger PDUs.
  EXPECT_EQ(Submit(100, "x"), 4);
  RawSp big;
  uint32_t status = 9;
  ASSERT_EQ(big.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  ASSERT_TRUE(SendBytes(big.sock, MakePdu(CMPP_SUBMIT, 500, SubmitBody(100, "hundred"))));
  auto bigResp = std::make_unique<cmpp_smgtosp>();
  unsigned decode = 9;
  ASSERT_EQ(big.codec.RecvSmgMsg(big.sock, bigResp.get(), decode), 0);
  ASSERT_EQ(Val(bigResp->Command_Id), CMPP_SUBMIT_RESP);
  EXPECT_EQ(Val(bigResp->Body.Submit_Resp.Result), 0u);
  std::string time, code;
  int s = -1;
  ParseMsgid(bigResp->Body.Submit_Resp.Msg_Id, time, code, s);
  EXPECT_EQ(code, "123456");
  ids.insert(Val(bigResp->Body.Submit_Resp.Msg_Id));
  EXPECT_EQ(ids.size(), 3u);  // 1, 3 and 100 destinations: three distinct identifiers

  ASSERT_EQ(client.Query("20261214", 1, "1065"), 0);
  cmpp_smgtosp q{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_QUERY_RESP, q));
  EXPECT_EQ(q.Body.Query_Resp.Query_Type, 1);
  EXPECT_EQ(GetSubStr(q.Body.Query_Resp.Query_Code, 10), "1065");
  EXPECT_EQ(Val(q.Body.Query_Resp.MT_TLMsg), 0u);
  ASSERT_EQ(client.Cancel(*ids.begin()), 0);
  cmpp_smgtosp c{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_CANCEL_RESP, c));
  EXPECT_EQ(Val(c.Body.Cancel_Resp.Success_Id), 0u);
  ASSERT_EQ(client.ActiveTest(), 0);
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_ACTIVE_TEST_RESP, c));

  // An MO to the single link (version 0x30 takes deliveries), answered by the client's reader.
  EXPECT_EQ(server.Deliver(hton64(31), "10650009", "SVC", 0, 0, 15, "13900001111", 0, 0, 2, "mo", ""), 0);
  cmpp_smgtosp mo{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, mo));
  EXPECT_EQ(GetSubStr(mo.Body.Deliver.Msg_Content, 2), "mo");
  auto dresp = std::make_unique<cmpp_sptosmg>();
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_DELIVER_RESP, *dresp));
  EXPECT_EQ(Val(dresp->Body.Deliver_Resp.Msg_Id), hton64(31));
  EXPECT_EQ(Val(dresp->Body.Deliver_Resp.Result), 0u);

  EXPECT_EQ(client.Release(), 0);
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_TERMINATE, *dresp));

  // A new start numbers its PDUs from 0 again.
  ClearLogs();
  ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, CaptureLog), 0);
  EXPECT_TRUE(HasLog("Command_Id: <CMPP_CONNECT(0x00000001)>, Sequence_Id: <0>."));
}

TEST_F(ClientServer, DoubleLinkOnOnePortTakesDeliveriesOnTheMoLink) {
  ASSERT_EQ(client.Start("127.0.0.1", port, "SP0002", "pw2", 0x30, 1, OnClientMessage, 1, nullptr), 0);
  // Both links are listed for the one service code; only the MO link (version 1) may take the MO.
  // A link is listed just after its CMPP_CONNECT_RESP went out: until then there is nobody to deliver to.
  int delivered = 1;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       (delivered = server.Deliver(hton64(41), "20660001", "SVC", 0, 0, 15, "13900001111", 0, 0, 3, "one", "")) == 1 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(delivered, 0);
  cmpp_smgtosp mo{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, mo));
  EXPECT_EQ(Val(mo.Body.Deliver.Msg_Id), hton64(41));
  ASSERT_EQ(Submit(1, "via MT"), 0);
  auto rec = std::make_unique<cmpp_sptosmg>();
  ASSERT_TRUE(ServerInbox().TakeCommand(CMPP_SUBMIT, *rec));
  EXPECT_EQ(client.ActiveTest(), 0);
  EXPECT_EQ(client.Release(), 0);
}

TEST(ClientRawGateway, ModeOneSendsVersionOneOnMoAndZeroOnMt) {
  ClientInbox().Clear();
  RawListener gw;
  TestCodec codec{2};
  CCmppClient client;
  auto started = std::async(std::launch::async, [&] {
    return client.Start("127.0.0.1", gw.port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 1, nullptr);
  });
  TCPSocket mo, mt;
  EXPECT_EQ(AcceptLogin(gw, mo, codec, 0), 1u);  // the MO link logs in first
  EXPECT_EQ(AcceptLogin(gw, mt, codec, 0), 0u);
  ASSERT_EQ(started.get(), 0);

  ASSERT_TRUE(SendBytes(mo, MakePdu(CMPP_DELIVER, 5, DeliverBody(hton64(8), 0, Bytes("hi")))));
  cmpp_smgtosp got{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, got));
  cmpp_sptosmg resp{};
  ASSERT_TRUE(AwaitCommand(mo, codec, CMPP_DELIVER_RESP, &resp));
  EXPECT_EQ(Val(resp.Body.Deliver_Resp.Msg_Id), hton64(8));

  auto released = std::async(std::launch::async, [&] { return client.Release(); });
  EXPECT_TRUE(AwaitCommand(mt, codec, CMPP_TERMINATE));
  EXPECT_TRUE(AwaitCommand(mo, codec, CMPP_TERMINATE));
  EXPECT_EQ(released.get(), 0);
  mo.Close();
  mt.Close();
}

TEST_F(ClientServer, ModeTwoMoLinkConnectsWithoutLogin) {
  RawListener moGateway;
  TestCodec codec{2};
  client.SetDoublePort(moGateway.port, port);
  auto started = std::async(std::launch::async, [&] {
    return client.Start("127.0.0.1", 0, "SP0001", "pw1", 0x30, 1, OnClientMessage, 2, nullptr);
  });
  TCPSocket mo;
  ASSERT_TRUE(moGateway.Accept(mo));
  ASSERT_EQ(started.get(), 0);
  ASSERT_TRUE(WaitForLog("登录成功,企业代码:SP0001"));  // the MT link logged in to the MT port
  EXPECT_TRUE(HasLog("\tVersion:\t\t<48>\r\n"));        // with the configured version byte

  // The MO link sent no CMPP_CONNECT: the first thing on it is the answer to this MO.
  ASSERT_TRUE(SendBytes(mo, MakePdu(CMPP_DELIVER, 6, DeliverBody(hton64(9), 0, Bytes("m2")))));
  auto first = ReadPdu(mo);
  ASSERT_EQ(first.size(), 24u);
  EXPECT_EQ(U32At(first, 4), CMPP_DELIVER_RESP);
  cmpp_smgtosp got{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, got));

  ASSERT_EQ(Submit(3, "mt"), 0);
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_SUBMIT_RESP, got));

  auto released = std::async(std::launch::async, [&] { return client.Release(); });
  EXPECT_TRUE(AwaitCommand(mo, codec, CMPP_TERMINATE));  // though it never logged in
  EXPECT_EQ(released.get(), 0);
  auto rec = std::make_unique<cmpp_sptosmg>();
  EXPECT_TRUE(ServerInbox().TakeCommand(CMPP_TERMINATE, *rec));
  mo.Close();
}

TEST(ClientRawGateway, ReceiveThreadTestsSilenceAndLogsDroppedLinksInAgain) {
  ClientInbox().Clear();
  RawListener gw;
  TestCodec codec{3};
  CCmppClient client;
  client.SetReconnectPause(200);
  auto started = std::async(std::launch::async, [&] {
    return client.Start("127.0.0.1", gw.port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, nullptr);
  });
  TCPSocket a;
  ASSERT_EQ(AcceptLogin(gw, a, codec, 0), 0x30u);
  ASSERT_EQ(started.get(), 0);

  // A silent gateway: after one socket time-out the receive thread tests the link.
  auto test = ReadPdu(a, 5);
  ASSERT_FALSE(test.empty());
  EXPECT_EQ(U32At(test, 4), CMPP_ACTIVE_TEST);

  // A Total_Length the reader cannot take: the link is dropped and logged in again.
  std::vector<unsigned char> bad(12, 0);
  PutU32(bad, 0, 5000);
  PutU32(bad, 4, CMPP_DELIVER);
  ASSERT_TRUE(SendBytes(a, bad));
  TCPSocket b;
  EXPECT_EQ(AcceptLogin(gw, b, codec, 3), 0x30u);  // refused this time ...
  EXPECT_TRUE(PeerClosed(b));
  TCPSocket c;
  EXPECT_EQ(AcceptLogin(gw, c, codec, 0), 0x30u);  // ... and tried again after the pause

  ASSERT_TRUE(SendBytes(c, MakePdu(CMPP_DELIVER, 7, DeliverBody(hton64(10), 0, Bytes("back")))));
  cmpp_smgtosp got{};
  ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, got));
  EXPECT_EQ(GetSubStr(got.Body.Deliver.Msg_Content, 4), "back");
  EXPECT_TRUE(AwaitCommand(c, codec, CMPP_DELIVER_RESP));

  // The gateway drops the link: the receive thread brings it up again at once.
  c.Close();
  TCPSocket d;
  EXPECT_EQ(AcceptLogin(gw, d, codec, 0), 0x30u);
  char dest[32] = "13900001111";
  EXPECT_EQ(client.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 15, "SP0001", "", "", "", "", "1065", 1, dest, 0, 1,
                          "s", ""),
            0);
  EXPECT_TRUE(AwaitCommand(d, codec, CMPP_SUBMIT));

  auto released = std::async(std::launch::async, [&] { return client.Release(); });
  EXPECT_TRUE(AwaitCommand(d, codec, CMPP_TERMINATE));
  EXPECT_EQ(released.get(), 0);
  for (TCPSocket* s : {&a, &b, &c, &d}) s->Close();
}

TEST(ClientLifecycle, ReleaseOfBothSidesEndsEveryThread) {
  const int baseline = BaselineThreadCount();
  SetKnownSps({{"SP0001", {"pw1", "1065"}}});
  unsigned short port = FreePort();
  {
    CCmppServer server;
    CCmppClient client;
    ASSERT_EQ(server.Start("127.0.0.1", port, OnServerMessage, nullptr, CheckLogin, "123456", "MISC", 1), 0);
    ASSERT_EQ(client.Start("127.0.0.1", port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 1, nullptr), 0);
    EXPECT_GT(ThreadCount(), baseline);
    EXPECT_EQ(client.Release(), 0);
    server.Release();
    EXPECT_EQ(client.Release(), 1);
  }
  EXPECT_TRUE(WaitThreadsAtMost(baseline));
}

namespace {

// Sends `bytes` in pieces whose sizes cycle through `pieces`, so PDUs straddle
// the reader's reads (and its 64 KB buffer) at every offset.
bool SendInPieces(TCPSocket& s, const std::vector<unsigned char>& bytes, const std::vector<size_t>& pieces) {
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
    if (!SendBytes(s, std::vector<unsigned char>(bytes.begin() + static_cast<long>(at),
                                                 bytes.begin() + static_cast<long>(at + n))))
      return false;
    at += n;
  }
  return true;
}

// The first four bytes of a Msg_Id's wire image, as a big-endian number.
uint32_t FirstWord(uint64_t wire) {
  std::vector<unsigned char> b(8);
  std::memcpy(b.data(), &wire, 8);
  return U32At(b, 0);
}

std::vector<unsigned char> SubmitRespPdu(uint32_t seq) {
  std::vector<unsigned char> body(12, 0);
  PutU32(body, 0, seq);  // a Msg_Id that names its answer
  return MakePdu(CMPP_SUBMIT_RESP, seq, body);
}

}  // namespace

// A gateway that answers in one pipelined stream, cut at every offset, while
// the client keeps submitting: every answer reaches the callback exactly once,
// and what the client writes (its submits and the reader's DELIVER_RESPs) is
// whole PDUs, never two sends interleaved.
TEST(ClientRawGateway, PipelinedAnswersAcrossReadBoundariesAllArriveWhole) {
  ClientInbox().Clear();
  RawListener gw;
  TestCodec codec{3};
  CCmppClient client;
  auto started = std::async(std::launch::async, [&] {
    return client.Start("127.0.0.1", gw.port, "SP0001", "pw1", 0x30, 5, OnClientMessage, 0, nullptr);
  });
  TCPSocket a;
  ASSERT_EQ(AcceptLogin(gw, a, codec, 0), 0x30u);
  ASSERT_EQ(started.get(), 0);

  constexpr uint32_t kAnswers = 3000, kDelivers = 300, kSubmits = 400;
  std::vector<unsigned char> stream;
  for (uint32_t i = 0; i < kAnswers; ++i) {
    auto p = SubmitRespPdu(i);
    stream.insert(stream.end(), p.begin(), p.end());
    if (i % (kAnswers / kDelivers) == 0) {
      auto d = MakePdu(CMPP_DELIVER, 100000 + i, DeliverBody(hton64(i), 0, std::vector<unsigned char>(140, 'm')));
      stream.insert(stream.end(), d.begin(), d.end());
    }
  }
  ASSERT_GT(stream.size(), 2 * 64 * 1024u);  // several buffers' worth

  // The gateway's own reader: every PDU the client writes, whole and counted.
  std::atomic<uint32_t> submits{0}, deliverResps{0}, strays{0};
  std::thread reader([&] {
    while (submits < kSubmits || deliverResps < kDelivers) {
      auto pdu = ReadPdu(a, 10);
      if (pdu.empty()) return;
      uint32_t cmd = U32At(pdu, 4);
      if (cmd == CMPP_SUBMIT) {
        ++submits;
      } else if (cmd == CMPP_DELIVER_RESP && pdu.size() == 12 + 12) {
        ++deliverResps;
      } else if (cmd != CMPP_ACTIVE_TEST) {  // a link test may come on a slow machine
        ++strays;
      }
    }
  });
  std::thread submitter([&] {
    char dest[32] = "13900001111";
    for (uint32_t i = 0; i < kSubmits; ++i)
      client.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 15, "SP0001", "", "", "", "", "1065", 1, dest, 0, 4,
                    "pipe", "");
  });
  EXPECT_TRUE(SendInPieces(a, stream, {1, 7, 4096, 13, 65537, 12, 24, 3, 100000}));
  submitter.join();
  reader.join();
  EXPECT_EQ(submits.load(), kSubmits);
  EXPECT_EQ(deliverResps.load(), kDelivers);
  EXPECT_EQ(strays.load(), 0u);

  std::set<uint32_t> seen;
  cmpp_smgtosp got{};
  while (seen.size() < kAnswers && ClientInbox().TakeCommand(CMPP_SUBMIT_RESP, got)) {
    EXPECT_EQ(Val(got.Sequence_Id), FirstWord(Val(got.Body.Submit_Resp.Msg_Id)));  // the answer's own body
    EXPECT_TRUE(seen.insert(got.Sequence_Id).second) << "twice: " << got.Sequence_Id;
  }
  EXPECT_EQ(seen.size(), kAnswers);
  for (uint32_t i = 0; i < kDelivers; ++i) EXPECT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, got));
  EXPECT_EQ(client.Release(), 0);
  a.Close();
}

// The last PDU of a read is cut: the whole ones before it, which came in the
// same segment, are handed on; the cut one never is; the link is logged in
// again and the new link starts clean.
TEST(ClientRawGateway, CutLastPduIsDroppedWithTheLinkAndTheWholeOnesBeforeItArrive) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of the last PDU that are sent
    bool close;   // then the gateway closes; else it stalls past the time-out
  };
  const Case cases[] = {{"inside the header, then closed", 5, true},
                        {"inside the body, then stalled", 40, false},
                        {"header whole, body missing, then closed", 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInbox().Clear();
    RawListener gw;
    TestCodec codec{3};
    CCmppClient client;
    client.SetReconnectPause(100);
    auto started = std::async(std::launch::async, [&] {
      return client.Start("127.0.0.1", gw.port, "SP0001", "pw1", 0x30, 1, OnClientMessage, 0, nullptr);
    });
    TCPSocket a;
    ASSERT_EQ(AcceptLogin(gw, a, codec, 0), 0x30u);
    ASSERT_EQ(started.get(), 0);

    std::vector<unsigned char> burst;
    for (uint32_t i = 1; i <= 3; ++i) {
      auto p = SubmitRespPdu(i);
      burst.insert(burst.end(), p.begin(), p.end());
    }
    auto cut = MakePdu(CMPP_DELIVER, 4, DeliverBody(hton64(4), 0, Bytes("never")));
    burst.insert(burst.end(), cut.begin(), cut.begin() + static_cast<long>(c.keep));
    ASSERT_TRUE(SendBytes(a, burst));  // one segment: the whole three and the cut one together
    if (c.close) a.Close();

    cmpp_smgtosp got{};
    std::set<uint32_t> whole;  // the pool's workers may hand them on in any order
    for (int i = 0; i < 3 && ClientInbox().TakeCommand(CMPP_SUBMIT_RESP, got); ++i) whole.insert(got.Sequence_Id);
    EXPECT_EQ(whole, (std::set<uint32_t>{1, 2, 3}));
    TCPSocket b;
    ASSERT_EQ(AcceptLogin(gw, b, codec, 0), 0x30u);  // the link comes up again
    ASSERT_TRUE(SendBytes(b, MakePdu(CMPP_DELIVER, 5, DeliverBody(hton64(5), 0, Bytes("fresh")))));
    ASSERT_TRUE(ClientInbox().TakeCommand(CMPP_DELIVER, got));
    EXPECT_EQ(GetSubStr(got.Body.Deliver.Msg_Content, 5), "fresh");
    EXPECT_FALSE(ClientInbox().TakeCommand(CMPP_DELIVER, got, 200ms));  // the cut one never came

    auto released = std::async(std::launch::async, [&] { return client.Release(); });
    EXPECT_TRUE(AwaitCommand(b, codec, CMPP_TERMINATE));
    EXPECT_EQ(released.get(), 0);
    a.Close();
    b.Close();
  }
}
