// testgw as a process: SPs log in over real sockets on 127.0.0.1, submit, get
// status reports and MOs, and see the faults the operator commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "GwChild.h"
#include "SpClient.h"
#include "common/ReportTime.h"
#include "platform/localtime.h"

using namespace testgw_test;

namespace {

// The login and secret the gateway is started with, and that Login sends by default.
const char kLogin[] = "SP0001";
const char kSecret[] = "s3cret";

// With port 0, the tests take the real port from the gateway's PORT line through GwChild. A report
// delay of 0 makes reports follow the submit answer at once. Extra arguments go last.
std::vector<std::string> Args(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--port", "0", "--login", kLogin, "--secret", kSecret, "--ismg-code", "123456",
                                "--report-delay-ms", "0"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Logs in and returns the CMPP_CONNECT_RESP.
Bytes Login(SpClient& sp, unsigned short port, uint8_t version, const std::string& name = kLogin,
            const std::string& secret = kSecret, uint32_t timestamp = 1214093005) {
  // Sequence 11 is checked in the answer. Any failed step returns an empty vector, so size checks
  // fail instead of indexing past the end.
  Bytes resp;
  if (!sp.Connect(port) || !sp.Send(BuildConnect(11, name, secret, version, timestamp)) || sp.Read(&resp) != 0)
    return {};
  return resp;
}

// Status is four bytes at offset 12 of a 33-byte 3.0 answer and one byte of a 30-byte 2.0 answer.
// Anything else, including an empty answer, gives 999, which matches no expected status.
uint32_t StatusOf(const Bytes& resp) { return resp.size() == 33 ? Be32(&resp[12]) : resp.size() == 30 ? resp[12] : 999; }

// The process id and test name keep files of parallel runs and of different tests apart.
std::string TempPath(const char* stem) {
  return std::string("/tmp/") + stem + "-" + std::to_string(getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

}  // namespace

TEST(TestGw, LoginsInBothVersions) {
  GwChild gw(Args());
  ASSERT_NE(gw.Port(), 0);
  struct Case {
    uint8_t version;
    std::string name, secret;
    uint32_t timestamp;
    size_t respLength;
    uint32_t status;
  } cases[] = {
      {0x30, kLogin, kSecret, 1214093005, 33, 0},
      {0x20, kLogin, kSecret, 1214093005, 30, 0},
      {0x30, kLogin, kSecret, 101000000, 33, 0},  // digest text "0101000000"
      {0x30, kLogin, "wrong", 1214093005, 33, 3},
      {0x20, kLogin, "wrong", 1214093005, 30, 3},
      {0x30, "SP0002", kSecret, 1214093005, 33, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " secret " + c.secret + " name " + c.name);
    SpClient sp;
    Bytes resp = Login(sp, gw.Port(), c.version, c.name, c.secret, c.timestamp);
    ASSERT_EQ(resp.size(), c.respLength);
    EXPECT_EQ(Be32(&resp[4]), 0x80000001u);
    EXPECT_EQ(Be32(&resp[8]), 11u);
    EXPECT_EQ(StatusOf(resp), c.status);
    // The version byte closes the answer.
    EXPECT_EQ(resp.back(), c.version);
    if (c.status == 0) {
      // AuthenticationISMG: Status at the version's width, AuthenticationSource, secret.
      Bytes connect = BuildConnect(11, c.name, c.secret, c.version, c.timestamp);
      std::string in(c.version == 0x30 ? 4 : 1, '\0');
      // AuthenticationSource sits at offset 18 of the connect (12 header + 6 name). The answer's
      // digest follows Status, at 16 in 3.0 and 13 in 2.0.
      in.append(reinterpret_cast<const char*>(&connect[18]), 16);
      in += c.secret;
      uint8_t want[16];
      Md5(in, want);
      EXPECT_EQ(0, std::memcmp(want, &resp[c.version == 0x30 ? 16 : 13], 16));
    } else {
      Bytes more;
      EXPECT_EQ(sp.Read(&more), TCPSocket::kPeerClosed);  // a refused SP is let go
    }
    Fields f;
    // One LOGIN per case, taken in order, so each case is checked against its own event.
    ASSERT_TRUE(gw.WaitEvent("LOGIN", &f));
    EXPECT_EQ(f["name"], c.name);
    EXPECT_EQ(f["version"], std::to_string(c.version));
    EXPECT_EQ(f["status"], std::to_string(c.status));
  }
  // "refuse on" fails even a correct login.
  gw.Command("refuse on");
  // Commands travel on stdin, apart from the socket, so waiting for REFUSE makes sure the switch
  // is on before the next login.
  ASSERT_TRUE(gw.WaitEvent("REFUSE", nullptr));
  SpClient sp;
  EXPECT_EQ(StatusOf(Login(sp, gw.Port(), 0x30)), 3u);
}

TEST(TestGw, SubmitIsAnsweredAndReported) {
  const std::string events = TempPath("testgw-events");
  // A file left by an earlier run would add stale lines.
  std::remove(events.c_str());
  GwChild gw(Args({"--events", events}));
  ASSERT_NE(gw.Port(), 0);
  for (bool v3 : {true, false}) {
    SCOPED_TRACE(v3 ? "3.0" : "2.0");
    SpClient sp;
    ASSERT_EQ(StatusOf(Login(sp, gw.Port(), v3 ? 0x30 : 0x20)), 0u);
    SubmitSpec s;
    s.v3 = v3;
    s.dests = {"13800000001", "13800000002"};
    s.content = "hi";
    // Taken before sending, as the lower bound for Done_time.
    const platform::LocalTime submitted = platform::GetLocalTime();
    ASSERT_TRUE(sp.Send(BuildSubmit(21, s)));
    Bytes resp;
    ASSERT_EQ(sp.Read(&resp), 0);
    ASSERT_EQ(resp.size(), v3 ? 24u : 21u);
    EXPECT_EQ(Be32(&resp[4]), 0x80000004u);
    EXPECT_EQ(Be32(&resp[8]), 21u);
    EXPECT_EQ(v3 ? Be32(&resp[20]) : resp[20], 0u);
    const uint64_t x = Be64(&resp[12]);
    // Bits 16 to 37 carry the --ismg-code 123456 from Args.
    EXPECT_EQ((x >> 16) & 0x3FFFFF, 123456u);

    // One report per destination: X for the first, X+1 for the next.
    const size_t tw = v3 ? 32 : 21;
    // Registered_Delivery sits at 87 (3.0) or 75 (2.0); Msg_Length follows, then the report
    // content.
    const size_t rd = v3 ? 87 : 75, content = rd + 2;
    for (unsigned i = 0; i < 2; ++i) {
      Bytes d;
      ASSERT_EQ(sp.Read(&d), 0);
      ASSERT_EQ(d.size(), v3 ? 180u : 145u);
      EXPECT_EQ(Be32(&d[4]), 0x00000005u);
      EXPECT_EQ(d[rd], 1);
      EXPECT_EQ(TextAt(d, 20, 21), "10658001");  // Dest_Id: the submit's Src_Id
      EXPECT_EQ(TextAt(d, 54, tw), s.dests[i]);
      // Inside the content: Msg_Id is 8 bytes, Stat 7 bytes at +8, Submit_time 10 at +15,
      // Done_time 10 at +25, and Dest_terminal_Id at +35.
      EXPECT_EQ(Be64(&d[content]), x + i);
      EXPECT_EQ(TextAt(d, content + 8, 7), "DELIVRD");
      // Submit_time and Done_time as YYMMDDHHMM; a Msg_Id holds no year, the report takes its own.
      const platform::LocalTime now = platform::GetLocalTime();
      char idTime[16];
      // Month, day, hour and minute come from the Msg_Id bit fields, two digits each.
      std::snprintf(idTime, sizeof idTime, "%02u%02u%02u%02u", unsigned(x >> 60), unsigned(x >> 55) & 31,
                    unsigned(x >> 50) & 31, unsigned(x >> 44) & 63);
      const std::string submitTime = TextAt(d, content + 15, 10);
      EXPECT_EQ(submitTime.substr(2), idTime);
      // The year may be that of the submit or of the reading, in case the two fall on either side
      // of a new year.
      EXPECT_TRUE(submitTime.substr(0, 2) == ReportTimeText(submitted).substr(0, 2) ||
                  submitTime.substr(0, 2) == ReportTimeText(now).substr(0, 2))
          << submitTime;
      // These are fixed-width digit strings, so string order is time order.
      EXPECT_GE(TextAt(d, content + 25, 10), ReportTimeText(submitted));
      EXPECT_LE(TextAt(d, content + 25, 10), ReportTimeText(now));
      EXPECT_EQ(TextAt(d, content + 35, tw), s.dests[i]);
      // The answer echoes the deliver's sequence and Msg_Id; Result is 4 bytes in 3.0 and 1 in
      // 2.0.
      Bytes ack = Head(0x80000005, Be32(&d[8]));
      ack.insert(ack.end(), d.begin() + 12, d.begin() + 20);
      if (v3) Put32(ack, 0);
      else ack.push_back(0);
      Patch(ack);
      ASSERT_TRUE(sp.Send(ack));
      Fields f;
      ASSERT_TRUE(gw.WaitEvent("DELIVER_RESP", &f));
      EXPECT_EQ(f["result"], "0");
      EXPECT_EQ(f["msgid"], std::to_string(Be64(&d[12])));
    }
    // A submit without destinations gets Result 1 and no report.
    SubmitSpec empty = s;
    empty.dests.clear();
    ASSERT_TRUE(sp.Send(BuildSubmit(22, empty)));
    ASSERT_EQ(sp.Read(&resp), 0);
    EXPECT_EQ(v3 ? Be32(&resp[20]) : resp[20], 1u);
    ASSERT_TRUE(gw.WaitEvent("BAD_PDU", nullptr));

    Fields f;
    // This SUBMIT was printed before the BAD_PDU above; WaitEvent still finds it among the lines
    // it kept.
    ASSERT_TRUE(gw.WaitEvent("SUBMIT", &f));
    EXPECT_EQ(f["msgid"], std::to_string(x));
    EXPECT_EQ(f["cmpp"], v3 ? "3.0" : "2.0");
    EXPECT_EQ(f["seq"], "21");
    EXPECT_EQ(f["dests"], "13800000001,13800000002");
    // The content is logged as hex: "hi" is 0x68 0x69.
    EXPECT_EQ(f["content"], "6869");
    EXPECT_EQ(f["service_id"], "SVC01");
    EXPECT_EQ(f["src_id"], "10658001");
    EXPECT_EQ(f["linkid"], v3 ? "LNK42" : "");
    for (unsigned i = 0; i < 2; ++i) {
      ASSERT_TRUE(gw.WaitEvent("REPORT_SENT", &f));
      EXPECT_EQ(f["msgid"], std::to_string(x + i));
      EXPECT_EQ(f["dest"], s.dests[i]);
    }
  }
  gw.Command("stats");
  Fields st;
  ASSERT_TRUE(gw.WaitEvent("STATS", &st));
  // There is one login per version, and the submit without destinations is not counted. The four
  // reports are two destinations times two versions.
  EXPECT_EQ(st["logins"], "2");
  EXPECT_EQ(st["submits"], "2");
  EXPECT_EQ(st["reports_sent"], "4");
  EXPECT_EQ(st["deliver_resps"], "4");

  // The events file holds the same lines, tab-separated.
  std::ifstream in(events);
  std::string line, kinds;
  while (std::getline(in, line)) kinds += ParseEvent(line)["kind"] + " ";
  EXPECT_NE(kinds.find("LOGIN SUBMIT REPORT_SENT"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("DELIVER_RESP"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("STATS"), std::string::npos) << kinds;
  std::remove(events.c_str());
}

TEST(TestGw, MoGoesToTheNewestLinkThatTakesMos) {
  // Links that log in with Version 0 (MT) or 1 (MO) use the configured 2.0 layouts.
  GwChild gw(Args({"--version", "32"}));
  ASSERT_NE(gw.Port(), 0);
  SpClient moLink, mtLink;
  ASSERT_EQ(Login(moLink, gw.Port(), 1).size(), 30u);
  ASSERT_TRUE(gw.WaitEvent("LOGIN", nullptr));
  ASSERT_EQ(Login(mtLink, gw.Port(), 0).size(), 30u);
  ASSERT_TRUE(gw.WaitEvent("LOGIN", nullptr));

  // Checked below: 13900000001 becomes the source number, 10658001 the Dest_Id, 15 the Msg_Fmt,
  // hex 6869 the content "hi", and 1 the TP_udhi.
  gw.Command("mo 13900000001 10658001 SVC02 15 6869 1 LNK");
  Fields f;
  ASSERT_TRUE(gw.WaitEvent("MO_SENT", &f));
  Bytes d;
  ASSERT_EQ(moLink.Read(&d), 0);
  // The 85-byte 2.0 deliver plus two content bytes.
  ASSERT_EQ(d.size(), 85u + 2);
  EXPECT_EQ(Be32(&d[4]), 0x00000005u);
  EXPECT_EQ(std::to_string(Be64(&d[12])), f["msgid"]);
  EXPECT_EQ(TextAt(d, 20, 21), "10658001");
  EXPECT_EQ(TextAt(d, 41, 10), "SVC02");
  EXPECT_EQ(d[52], 1);   // TP_udhi
  EXPECT_EQ(d[53], 15);  // Msg_Fmt
  EXPECT_EQ(TextAt(d, 54, 21), "13900000001");
  // Registered_Delivery 0, followed by Msg_Length 2.
  EXPECT_EQ(d[75], 0);   // an MO
  EXPECT_EQ(d[76], 2);
  EXPECT_EQ(TextAt(d, 77, 2), "hi");

  // A report for a Msg_Id typed by the tester goes out as well.
  gw.Command("report 42 UNDELIV 13900000009");
  ASSERT_TRUE(gw.WaitEvent("REPORT_SENT", &f));
  // The report goes to the MO link. The 2.0 report's Msg_Id starts at 77 (75 + 2), and Stat starts
  // 8 bytes later.
  ASSERT_EQ(moLink.Read(&d), 0);
  ASSERT_EQ(d.size(), 145u);
  EXPECT_EQ(Be64(&d[77]), 42u);
  EXPECT_EQ(TextAt(d, 85, 7), "UNDELIV");

  // A later link that carries both takes the next MO.
  SpClient both;
  ASSERT_EQ(Login(both, gw.Port(), 0x20).size(), 30u);
  ASSERT_TRUE(gw.WaitEvent("LOGIN", nullptr));
  gw.Command("mo 13900000002 10658001 SVC02 0 41");
  ASSERT_TRUE(gw.WaitEvent("MO_SENT", &f));
  ASSERT_EQ(both.Read(&d), 0);
  // One content byte: 85 + 1.
  ASSERT_EQ(d.size(), 86u);
  EXPECT_EQ(TextAt(d, 54, 21), "13900000002");

  // "zz" is not hex, so the command is refused with ERROR.
  gw.Command("mo 1 2 3 0 zz");
  ASSERT_TRUE(gw.WaitEvent("ERROR", &f));
  EXPECT_EQ(f["command"], "mo");
}

TEST(TestGw, MoNeedsALinkThatTakesMos) {
  GwChild gw(Args());
  ASSERT_NE(gw.Port(), 0);
  SpClient mtLink;
  ASSERT_EQ(StatusOf(Login(mtLink, gw.Port(), 0)), 0u);
  ASSERT_TRUE(gw.WaitEvent("LOGIN", nullptr));
  gw.Command("mo 13900000001 10658001 SVC02 0 41");
  Fields f;
  ASSERT_TRUE(gw.WaitEvent("ERROR", &f));
  EXPECT_EQ(f["command"], "mo");

  // A report for an MT-only link waits for a link that takes MOs.
  SubmitSpec s;
  ASSERT_TRUE(mtLink.Send(BuildSubmit(5, s)));
  Bytes resp;
  ASSERT_EQ(mtLink.Read(&resp), 0);
  // The submit answer's Msg_Id, at offset 12, names the held report.
  ASSERT_TRUE(gw.WaitEvent("REPORT_HELD", &f));
  EXPECT_EQ(f["msgid"], std::to_string(Be64(&resp[12])));
  SpClient moLink;
  ASSERT_EQ(StatusOf(Login(moLink, gw.Port(), 0x30)), 0u);
  Bytes d;
  ASSERT_EQ(moLink.Read(&d), 0);
  ASSERT_EQ(d.size(), 180u);
  // The 3.0 report content starts at 89 (87 + 2), and its Msg_Id is the submit's.
  EXPECT_EQ(Be64(&d[89]), Be64(&resp[12]));
}

// "hold on" keeps submit answers back, each submit still logged; "hold off"
// sends them in their order.
TEST(TestGw, HeldSubmitAnswersGoOutInOrderAtOff) {
  // With no reports, the only PDUs the SP reads are the answers under test.
  GwChild gw(Args({"--no-report"}));
  ASSERT_NE(gw.Port(), 0);
  SpClient sp;
  ASSERT_EQ(StatusOf(Login(sp, gw.Port(), 0x30)), 0u);
  gw.Command("hold on");
  Fields f;
  ASSERT_TRUE(gw.WaitEvent("HOLD", &f));
  EXPECT_EQ(f["state"], "on");
  SubmitSpec s;
  s.dests = {"13800000001"};
  s.content = "hi";
  for (uint32_t seq : {31u, 32u}) ASSERT_TRUE(sp.Send(BuildSubmit(seq, s)));
  // The gateway has taken both submits before the heartbeat is sent.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(gw.WaitEvent("SUBMIT", &f));
  // A heartbeat behind them is answered first: their answers are held.
  Bytes p = Head(0x8, 33);
  Patch(p);
  ASSERT_TRUE(sp.Send(p));
  Bytes resp;
  ASSERT_EQ(sp.Read(&resp), 0);
  EXPECT_EQ(Be32(&resp[4]), 0x80000008u);
  gw.Command("hold off");
  ASSERT_TRUE(gw.WaitEvent("HOLD", &f));
  EXPECT_EQ(f["state"], "off");
  // released counts the answers sent at "hold off".
  EXPECT_EQ(f["released"], "2");
  for (uint32_t seq : {31u, 32u}) {
    ASSERT_EQ(sp.Read(&resp), 0);
    EXPECT_EQ(Be32(&resp[4]), 0x80000004u);
    EXPECT_EQ(Be32(&resp[8]), seq);
  }
}

TEST(TestGw, ActiveTestTerminateAndDrop) {
  GwChild gw(Args());
  ASSERT_NE(gw.Port(), 0);
  SpClient a, b, c;
  ASSERT_EQ(StatusOf(Login(a, gw.Port(), 0x30)), 0u);
  ASSERT_EQ(StatusOf(Login(b, gw.Port(), 0x20)), 0u);
  ASSERT_EQ(StatusOf(Login(c, gw.Port(), 0x30)), 0u);

  Bytes p = Head(0x8, 77);
  Patch(p);
  ASSERT_TRUE(a.Send(p));
  Bytes resp;
  ASSERT_EQ(a.Read(&resp), 0);
  ASSERT_EQ(resp.size(), 13u);
  EXPECT_EQ(Be32(&resp[4]), 0x80000008u);
  EXPECT_EQ(Be32(&resp[8]), 77u);

  p = Head(0x2, 78);
  Patch(p);
  ASSERT_TRUE(c.Send(p));
  ASSERT_EQ(c.Read(&resp), 0);
  EXPECT_EQ(Be32(&resp[4]), 0x80000002u);
  // After its terminate answer, the link is closed by the gateway.
  EXPECT_EQ(c.Read(&resp), TCPSocket::kPeerClosed);
  Fields f;
  ASSERT_TRUE(gw.WaitEvent("CLOSED", &f));
  EXPECT_EQ(f["reason"], "terminated");

  // Only a and b remain, so two CLOSED events follow.
  gw.Command("drop");
  EXPECT_EQ(a.Read(&resp), TCPSocket::kPeerClosed);
  EXPECT_EQ(b.Read(&resp), TCPSocket::kPeerClosed);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gw.WaitEvent("CLOSED", &f));
    EXPECT_EQ(f["reason"], "dropped");
  }
  // The gateway still takes new logins.
  SpClient again;
  EXPECT_EQ(StatusOf(Login(again, gw.Port(), 0x30)), 0u);
}

TEST(TestGw, EndsOnSigtermAndOnQuit) {
  {
    GwChild gw(Args());
    ASSERT_NE(gw.Port(), 0);
    SpClient sp;
    ASSERT_EQ(StatusOf(Login(sp, gw.Port(), 0x30)), 0u);
    // SIGTERM must end the gateway with exit status 0, even with an SP logged in.
    kill(gw.Pid(), SIGTERM);
    int status = -1;
    ASSERT_TRUE(gw.WaitExit(GwChild::kWaitMs, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  GwChild gw(Args());
  ASSERT_NE(gw.Port(), 0);
  gw.Command("quit");
  int status = -1;
  ASSERT_TRUE(gw.WaitExit(GwChild::kWaitMs, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
