// The simulated gateway against real SPs on 127.0.0.1: start and stop with
// the display and the log file, the login check, the automatic "DELIVRD"
// reports, failed starts, and the Send-MO loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/ReportTime.h"
#include "core_support.h"
#include "gwsim/core/Gateway.h"
#include "gwsim/core/LogFile.h"
#include "gwsim/core/SendMo.h"
#include "gwsim/core/SimSettings.h"
#include "platform/gbk.h"
#include "platform/localtime.h"

using namespace gwsim;
using namespace gwsimtest;
using gwlink::cmpp_smgtosp;

namespace {

// Each test gets its own scratch home, a free port, a captured display, captured message boxes and
// one SP client. The members are built in order, so the port exists before SetUp writes it into
// the settings.
struct Gateway : ::testing::Test {
  ScratchHome home;
  unsigned short port = FreePort();
  TestDisplay display;
  BoxCapture boxes;
  gwlink::CCmppClient client;

  void SetUp() override {
    // Messages left in the shared inbox by an earlier test would otherwise satisfy this test's
    // Take calls.
    Inbox().Clear();
    RegisterDisplay(&display);
    // The second SP0002 entry allows 127.0.0.1, but the first one decides.
    Configure("SP0001,SP0002,SP0002", "secret1,pw2,pw2", "1065,1066,1067", "127.0.0.1,127.0.0.2,127.0.0.1");
  }
  void TearDown() override {
    // The client's connection ends first. The stop runs only when the test left the gateway
    // running, which a failed start never does.
    client.Release();
    if (IsGatewayRunning()) StopGateway();
    RegisterDisplay(nullptr);
  }
  // The four lists are comma-separated and matched by position, so entry i of each list belongs to
  // the i-th SP code.
  void Configure(const std::string& icpid, const std::string& pwd, const std::string& spid,
                 const std::string& validip) {
    home.WriteFile("setting.ini", SettingsIni(port, icpid, pwd, spid, validip));
    Settings().Load("setting.ini");
  }
  int Login(const std::string& code, const std::string& secret) {
    // The result is 0 for an accepted login; a refused one returns 10 plus the gateway's Status.
    return client.Start("127.0.0.1", port, code, secret, 0x30, 1, OnSpClientMessage, 0, nullptr);
  }
  // A submit's answer also tells that the SP's own thread runs, so it is listed.
  uint64_t SubmitAndAnswer(int destinations, unsigned char registeredDelivery) {
    // The source address is "1065001", and the reports come back carrying it as Dest_Id.
    EXPECT_EQ(SubmitTo(client, destinations, registeredDelivery, "1065001"), 0);
    cmpp_smgtosp resp{};
    EXPECT_TRUE(Inbox().TakeCommand(gwlink::CMPP_SUBMIT_RESP, resp));
    EXPECT_EQ(Val(resp.Body.Submit_Resp.Result), 0u);
    // The id is returned as it stands in the answer, in network order; callers use hton64 before
    // doing arithmetic on it.
    return resp.Body.Submit_Resp.Msg_Id;
  }
  static bool IsReport(const cmpp_smgtosp& m) {
    // MO deliveries carry Registered_Delivery 0, so this predicate picks status reports out of the
    // inbox and leaves everything else there.
    return m.Command_Id == gwlink::CMPP_DELIVER && m.Body.Deliver.Registered_Delivery == 1;
  }
};

// The expectations compare the result with unpadded text such as "SVC", so n is the field's fixed
// width.
std::string Field(const char* p, int n) { return gwlink::GetSubStr(p, n); }

}  // namespace

TEST_F(Gateway, StartsAndStopsWithTheDisplayWrittenToTheDayFile) {
  ASSERT_TRUE(StartGateway());
  EXPECT_TRUE(IsGatewayRunning());
  ASSERT_TRUE(WaitFor([&] { return display.Contains("网关服务启动.\n"); }));
  EXPECT_TRUE(display.Contains("LogSystemEvent模块启动.\n"));
  EXPECT_TRUE(display.Contains("开始监听连接.\n"));
  // The date is read while the log file is still open; after the stop no log file remains.
  std::string date = LastLogDate();
  ASSERT_TRUE(StopGateway());
  EXPECT_FALSE(IsGatewayRunning());
  EXPECT_FALSE(HasLogFile());
  // The stop's own texts are shown too, before the display goes to the file.
  EXPECT_TRUE(display.Contains("网关服务停止.\n"));
  EXPECT_TRUE(display.Contains("系统正常终止."));
  std::string file = home.ReadFile("log/" + date + ".log");
  std::string banner = "\n===============Finish Loging gwsim V1.00================\n\n";
  // A chunk starts with a 12-character clock such as "09:30:05:007", then a space and a tab. The
  // display text follows from byte 14, ending in one line feed and then the banner.
  ASSERT_GT(file.size(), 14 + banner.size());
  EXPECT_EQ(file.substr(12, 2), " \t");
  EXPECT_EQ(file.substr(14), display.Content() + "\n" + banner);
  // A clean start and stop raises no message box.
  EXPECT_TRUE(boxes.Texts().empty());
}

TEST_F(Gateway, LoginsAreCheckedAgainstTheFirstEntryOfTheirCode) {
  ASSERT_TRUE(StartGateway());
  struct Case {
    const char* code;
    const char* secret;
    int result;  // 10 + Status for a refused login
  } cases[] = {
      {"SP0001", "secret1", 0},
      {"SP0001", "secret2", 13},
      {"SP0009", "secret1", 13},
      {"SP0002", "pw2", 13},  // first entry's validip is 127.0.0.2
  };
  // Each login is released, so the next case connects afresh. Every refusal here gives 13, that is
  // Status 3, whether the secret, the code or the address is wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + "/" + c.secret);
    EXPECT_EQ(Login(c.code, c.secret), c.result);
    client.Release();
  }
  // The table is read at every login: a changed list applies at once.
  Configure("SP0002", "pw2", "1066", "127.0.0.1");
  EXPECT_EQ(Login("SP0002", "pw2"), 0);
}

TEST_F(Gateway, TheConnectAnswerCarriesTheGatewayDigest) {
  ASSERT_TRUE(StartGateway());
  for (const char* secret : {"secret1", "bad"}) {
    SCOPED_TRACE(secret);
    TCPSocket s;
    ASSERT_EQ(s.Create(SOCK_STREAM), 0);
    ASSERT_EQ(s.Connect("127.0.0.1", port), 0);
    // A fixed timestamp far from now is still accepted when the digest matches, so the gateway
    // checks only the digest built from the timestamp the PDU carries.
    unsigned int timestamp = 1214093005;
    unsigned char auth[16];
    CalcAuthenticationSource("SP0001", secret, timestamp, auth);
    // The bytes are big-endian: length 39, Command_Id 1, Sequence_Id 7, then the 6-byte source
    // address. The 16-byte digest sits at 18, the version at 34 and the timestamp at 35 to 38.
    unsigned char pdu[39] = {0, 0, 0, 39, 0, 0, 0, 1, 0, 0, 0, 7, 'S', 'P', '0', '0', '0', '1'};
    std::memcpy(pdu + 18, auth, 16);
    pdu[34] = 0x30;
    uint32_t ts = htonl(timestamp);
    std::memcpy(pdu + 35, &ts, 4);
    ASSERT_EQ(s.Send(reinterpret_cast<char*>(pdu), 39, 5), 0);
    // The answer holds a 12-byte header, a 4-byte Status at 12 to 15, the 16-byte gateway digest
    // at 16 and the version at 32.
    unsigned char resp[33] = {};
    ASSERT_EQ(s.Receive(reinterpret_cast<char*>(resp), 33, 5), 0);
    s.Close();
    bool good = std::strcmp(secret, "secret1") == 0;
    // A refused connect carries 16 zero bytes as its digest, which the zero-filled ismg expects.
    unsigned char ismg[16] = {};
    if (good) CalcAuthenticationIsmg(0, auth, "secret1", ismg);
    EXPECT_EQ(resp[7], 0x01);    // CMPP_CONNECT_RESP
    EXPECT_EQ(resp[11], 7);      // the request's Sequence_Id
    EXPECT_EQ(resp[15], good ? 0 : 3);
    EXPECT_EQ(std::memcmp(resp + 16, ismg, 16), 0);
    EXPECT_EQ(resp[32], 0x30);
  }
}

TEST_F(Gateway, DigestInputsFollowTheProtocol) {
  unsigned char got[16], want[16];
  CalcAuthenticationSource("SP0001", "abc", 123456789, got);
  // The input is a 6-byte code, nine zero bytes, the secret, and the timestamp as ten zero-padded
  // digits: 6 + 9 + 3 + 10 = 28.
  const char source[] = "SP0001\0\0\0\0\0\0\0\0\0abc0123456789";  // 28 bytes
  MD5 a;
  a.update(reinterpret_cast<const unsigned char*>(source), 28);
  a.finalize();
  a.raw_digest(want);
  EXPECT_EQ(std::memcmp(got, want, 16), 0);

  unsigned char ismg[16];
  CalcAuthenticationIsmg(0, want, "abc", ismg);
  // The input is a 4-byte Status (0 here), the 16-byte source digest and the secret: 4 + 16 + 3 =
  // 23.
  unsigned char input[23] = {};
  std::memcpy(input + 4, want, 16);
  std::memcpy(input + 20, "abc", 3);
  MD5 b;
  b.update(input, 23);
  b.finalize();
  b.raw_digest(got);
  EXPECT_EQ(std::memcmp(got, ismg, 16), 0);
}

TEST_F(Gateway, ASubmitAskingForReportsGetsOneDelivrdPerDestination) {
  ASSERT_TRUE(StartGateway());
  ASSERT_EQ(Login("SP0001", "secret1"), 0);
  // A submit with registeredDelivery 0 must produce no report at all; the end of the test checks
  // that.
  uint64_t silent = SubmitAndAnswer(1, 0);
  // The local times before and after the submit bracket every time the reports may carry.
  const platform::LocalTime before = platform::GetLocalTime();
  uint64_t x = SubmitAndAnswer(3, 1);
  std::string idTime, ismg;
  int seq = 0;
  gwlink::ParseMsgid(x, idTime, ismg, seq);
  EXPECT_EQ(ismg, "123456");

  std::map<int, uint32_t> smsc;  // destination index -> SMSC_sequence
  std::set<uint64_t> deliverIds;
  std::vector<cmpp_smgtosp> reports(3);
  // The three reports may arrive in any order, so they are matched to destinations by the last
  // digit of the source terminal.
  for (cmpp_smgtosp& m : reports) ASSERT_TRUE(Inbox().Take(IsReport, m));
  const platform::LocalTime after = platform::GetLocalTime();
  // Both times YYMMDDHHMM: the submit's from X, the year that of the report.
  const std::string submitTime = MsgIdReportTime(gwlink::hton64(x), after);
  // Both are YYMMDDHHMM texts. For a submitTime of 2601051230, substr(2) gives 01051230, which
  // must equal the id's first 8 time characters.
  EXPECT_EQ(submitTime.substr(2), idTime.substr(0, 8));
  for (const cmpp_smgtosp& m : reports) {
    const gwlink::cmpp_deliver& d = m.Body.Deliver;
    const gwlink::cmpp_status_report& r = d.Status_Report;
    std::string dest = Field(d.Src_terminal_Id, 32);
    int i = dest.back() - '0';
    ASSERT_EQ(dest, Destination(i));
    EXPECT_EQ(Val(d.Msg_Length), 71);
    EXPECT_EQ(Val(d.Msg_Fmt), 0);
    EXPECT_EQ(Field(d.Dest_Id, 21), "1065001");
    EXPECT_EQ(Field(d.Service_Id, 10), "SVC");
    // Report i carries the submit's id plus i. For i = 2 that is the host-order id + 2, converted
    // back to network order.
    EXPECT_EQ(Val(r.Msg_Id), gwlink::hton64(gwlink::hton64(x) + static_cast<uint64_t>(i)));
    EXPECT_EQ(Field(r.Stat, 7), "DELIVRD");
    // The year comes from the clock, so a year turned during the test gives the before year
    // instead.
    EXPECT_TRUE(Field(r.Submit_time, 10) == submitTime ||
                Field(r.Submit_time, 10) == MsgIdReportTime(gwlink::hton64(x), before))
        << Field(r.Submit_time, 10);
    // The fixed-width YYMMDDHHMM texts sort like times, so plain string comparison brackets
    // Done_time.
    EXPECT_GE(Field(r.Done_time, 10), ReportTimeText(before));
    EXPECT_LE(Field(r.Done_time, 10), ReportTimeText(after));
    EXPECT_EQ(Field(r.Dest_terminal_Id, 32), Destination(i));
    smsc[i] = r.SMSC_sequence;
    deliverIds.insert(Val(d.Msg_Id));
  }
  ASSERT_EQ(smsc.size(), 3u);
  // The SMSC sequences rise by one in destination order.
  EXPECT_EQ(smsc[1], smsc[0] + 1);
  EXPECT_EQ(smsc[2], smsc[1] + 1);
  EXPECT_EQ(deliverIds.size(), 3u);

  // One more report after the silent submit, and none ever named it.
  uint64_t last = SubmitAndAnswer(1, 1);
  cmpp_smgtosp m{};
  ASSERT_TRUE(Inbox().Take(IsReport, m));
  EXPECT_EQ(Val(m.Body.Deliver.Status_Report.Msg_Id), last);
  EXPECT_NE(Val(m.Body.Deliver.Status_Report.Msg_Id), silent);
  // After 200 ms without another report, the silent submit is known never to have produced one.
  EXPECT_FALSE(Inbox().Take(IsReport, m, 200ms));
}

TEST_F(Gateway, AFailedStartShowsWhyAndStopsAgain) {
  struct Case {
    const char* name;
    std::function<void(ScratchHome&)> prepare;
    const char* shown;
  };
  // The port stays bound and listening through both cases, but only the second case gets past the
  // log folder.
  TCPSocket busy;
  ASSERT_EQ(busy.Create(SOCK_STREAM), 0);
  ASSERT_EQ(busy.Bind(port, "127.0.0.1"), 0);
  ASSERT_EQ(busy.Listen(1), 0);
  // The order matters: the first case blocks the log folder with a file, and the second removes
  // that file so the start reaches the busy port.
  Case cases[] = {
      {"log folder blocked", [](ScratchHome& h) { h.WriteFile("log", "x"); }, "创建日志目录失败.\n"},
      {"port in use", [](ScratchHome& h) { std::remove(h.Path("log").c_str()); },
       "CMPP模块初始化失败,错误码: 10048.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display.Clear();
    c.prepare(home);
    EXPECT_FALSE(StartGateway());
    EXPECT_FALSE(IsGatewayRunning());
    EXPECT_TRUE(display.Contains(c.shown));
    EXPECT_TRUE(display.Contains("系统退出.\n"));
  }
  busy.Close();
  // A failure the settings caused names the setting, its value and the file.
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"系统启动失败!", "系统启动失败!\n\n设置 servport=" + std::to_string(port) +
                                                                        ": 这个端口已被占用 (" + Settings().path +
                                                                        ", [serv_cfg])."}));
}

// A bind address that is no dotted address must fail the start: it never
// becomes a gateway on the broadcast address that nobody can reach.
TEST_F(Gateway, ABindAddressThatIsNoAddressFailsTheStart) {
  const std::string ini = SettingsIni(port, "SP0001", "secret1", "1065", "127.0.0.1");
  const std::string line = "servip=127.0.0.1\n";
  struct Case {
    const char* name;
    const char* servip;  // nullptr: the key is missing
    bool starts;
  } cases[] = {
      {"key missing", nullptr, false},
      {"localhost", "localhost", false},
      {"typo", "127.0.0.l", false},
      {"five parts", "127.0.0.1.1", false},
      {"broadcast", "255.255.255.255", false},
      {"empty binds every address", "", true},
      {"loopback", "127.0.0.1", true},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = ini;
    // A nullptr servip removes the line altogether; any other value replaces it.
    text.replace(text.find(line), line.size(), c.servip ? "servip=" + std::string(c.servip) + "\n" : "");
    home.WriteFile("setting.ini", text);
    Settings().Load("setting.ini");
    display.Clear();
    EXPECT_EQ(StartGateway(), c.starts);
    EXPECT_EQ(IsGatewayRunning(), c.starts);
    // A start that succeeds must be stopped, otherwise the next case could not bind the same port.
    if (c.starts) {
      EXPECT_TRUE(WaitFor([&] { return display.Contains("网关服务启动.\n"); }));
      EXPECT_EQ(Login("SP0001", "secret1"), 0);
      client.Release();
      StopGateway();
      continue;
    }
    ++failures;
    EXPECT_TRUE(display.Contains("CMPP模块初始化失败,错误码: 10049.\n"));
    EXPECT_FALSE(display.Contains("网关服务启动."));
    EXPECT_TRUE(display.Contains("系统退出.\n"));
  }
  // Each failed start raised exactly one box.
  ASSERT_EQ(boxes.Texts().size(), failures);
  for (const std::string& text : boxes.Texts()) {
    EXPECT_EQ(text.rfind("系统启动失败!\n\n设置 servip=\"", 0), 0u) << text;
    EXPECT_NE(text.find("不是本机的 IPv4 地址 (" + Settings().path), std::string::npos) << text;
  }
  // The first failure is the missing key, shown with the value the settings returned for it.
  EXPECT_NE(boxes.Texts()[0].find("servip=\"Not found\""), std::string::npos);  // the key missing

  // The wrapper itself: no socket is bound to what inet_addr could not read.
  TCPSocket sock;
  ASSERT_EQ(sock.Create(SOCK_STREAM), 0);
  // The wrapper returns the same 10049 that the failed starts displayed.
  EXPECT_EQ(sock.Bind(0, "Not found"), 10049);
  EXPECT_EQ(sock.Bind(0, "127.0.0.1"), 0);
}

TEST_F(Gateway, SendMoDeliversEachMessageWithANewIdentifierAndReportsFailures) {
  ASSERT_TRUE(StartGateway());
  ASSERT_EQ(Login("SP0001", "secret1"), 0);
  // The answer shows that the SP's thread runs and the client is listed, which Send-MO needs in
  // order to find it.
  SubmitAndAnswer(1, 0);

  MoFields f = DefaultMoFields();
  EXPECT_EQ(f.Msg_Length, 25);
  f.Dest_Id = "10650001";
  f.Send_Counts = 3;
  f.Interval = 0;
  // With Interval 0 the three delivers go out back to back.
  EXPECT_EQ(SendMoLoop(f), 0);
  std::map<uint64_t, std::string> sent;  // Msg_Id -> LinkID
  for (int n = 0; n < 3; ++n) {
    cmpp_smgtosp m{};
    ASSERT_TRUE(Inbox().TakeCommand(gwlink::CMPP_DELIVER, m));
    const gwlink::cmpp_deliver& d = m.Body.Deliver;
    EXPECT_EQ(Val(d.Registered_Delivery), 0);
    EXPECT_EQ(Val(d.Msg_Fmt), 15);
    EXPECT_EQ(Field(d.Service_Id, 10), "-DB");
    EXPECT_EQ(Field(d.Src_terminal_Id, 32), "13912345678");
    EXPECT_EQ(gwlink::GetSubStr(d.Msg_Content, d.Msg_Length), platform::Utf8ToGbk("Test MO! 测试Deliver消息!"));
    std::string link = Field(d.LinkID, 20);
    EXPECT_EQ(link.size(), 20u);
    EXPECT_EQ(link.substr(0, 4), "MISC");
    sent[Val(d.Msg_Id)] = link;
  }
  ASSERT_EQ(sent.size(), 3u);
  std::set<std::string> links;
  for (auto& [id, link] : sent) links.insert(link);
  EXPECT_EQ(links.size(), 3u);
  // SendMoLoop writes back into f the Msg_Id and LinkID of a message it sent, and MsgIdText as the
  // hex text of the 8-byte id.
  ASSERT_EQ(sent.count(f.Msg_Id), 1u);
  EXPECT_EQ(sent[f.Msg_Id], f.LinkID);
  EXPECT_EQ(f.MsgIdText, gwlink::CCmpp::ConvertToHex("", &f.Msg_Id, 8));
  EXPECT_EQ(f.MsgIdText.size(), 24u);

  f.Send_Counts = 2;
  f.Dest_Id = "01850";
  // No client is logged in under 01850. The loop returns 1 and shows one box, even though
  // Send_Counts is 2.
  EXPECT_EQ(SendMoLoop(f), 1);
  f.Dest_Id = "10650001";
  // Every length the library refuses, also those a byte would wrap into
  // 0..160, sends nothing and shows the error once per loop.
  const int refused[] = {161, 255, 256, 257, 300, 416, 65536 + 25, -1, -231};
  for (int length : refused) {
    SCOPED_TRACE(length);
    f.Msg_Length = length;
    // Each refused length sends nothing, returns -1 and adds one box.
    EXPECT_EQ(SendMoLoop(f), -1);
  }
  cmpp_smgtosp m{};
  EXPECT_FALSE(Inbox().TakeCommand(gwlink::CMPP_DELIVER, m, 300ms));
  // The 160 bytes run past the 25-byte content, so the rest is zero bytes.
  f.Msg_Length = 160;  // the longest that goes, zero bytes past the content
  f.Send_Counts = 1;
  EXPECT_EQ(SendMoLoop(f), 0);
  ASSERT_TRUE(Inbox().TakeCommand(gwlink::CMPP_DELIVER, m));
  EXPECT_EQ(Val(m.Body.Deliver.Msg_Length), 160);
  f.Send_Counts = 0;
  // A loop with Send_Counts 0 returns 0 and adds no box.
  EXPECT_EQ(SendMoLoop(f), 0);
  // The boxes in order: one for the unknown client, then one for each refused length.
  std::vector<std::string> expected{"客户端<01850>没有登录!"};
  expected.insert(expected.end(), std::size(refused), "MO消息失败,错误码:<-1>!");
  EXPECT_EQ(boxes.Texts(), expected);
}
