// The whole road of MTs, status reports and MOs through the running service,
// in CMPP 3.0 and in CMPP 2.0: rows of table Submit reach the gateway with
// the right fields, their outcomes and reports reach the database, MOs are
// stored and forwarded, and the status block counts what the tables hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"

namespace e2e {
namespace {

using relay::StatusOffset;

// One row of table Submit that the test inserts and then checks its submits against; `id` stays 0
// until the insert returns the row's SubmitID, and `pushUrl` is used only when `wapPush` is set.
struct MtRow {
  std::string mobile;
  std::string msg;  // UTF-8
  std::string srcId;
  std::string serviceId;
  std::string feeType;
  std::string feeCode;
  std::string linkId;
  bool wapPush = false;
  std::string pushUrl;
  long id = 0;
};

// One MO for the gateway to send. `content` holds the bytes in format `fmt`, while `stored` is the
// text DeliverLog must hold after decoding. `route` picks the checks: kRouted expects a forwarding
// to the sink, kDeadRoute a Service whose URL has no listener, and kNoRoute a destination that
// matches no Service row.
struct MoCase {
  std::string src;
  std::string dest;
  std::string serviceId;
  int fmt;
  std::string content;  // bytes as sent
  std::string stored;   // UTF-8 text expected in DeliverLog
  std::string linkId;
  enum Route { kRouted, kDeadRoute, kNoRoute } route;
};

// True when every byte is below 0x80, so an empty string also counts. The test uses it to expect
// msg_fmt 0 for plain ASCII and 8 with UCS-2 content otherwise.
bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends "seg0-", "seg1-" and so on until the text reaches at least 400 characters, then cuts it
// to exactly 400. Past the 159-byte limit used below, this row is expected to go out as three
// segments.
std::string LongAscii() {
  std::string s;
  for (int i = 0; s.size() < 400; ++i) s += "seg" + std::to_string(i) + "-";
  s.resize(400);
  return s;
}

class E2eFlow : public E2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(E2eFlow, MtsReportsAndMosReachTheirTablesAndTheCountersAgree) {
  const int version = GetParam();
  const bool v3 = version > 32;
  // Terminal numbers are cut to this width. The fifth row's 25-digit mobile therefore reaches the
  // gateway as its first 21 digits in 2.0 and whole in 3.0.
  const size_t width = v3 ? 32 : 21;
  UseScratchDatabase();
  HttpSink sink;
  ASSERT_TRUE(StartGateway());

  // Routes are loaded by the initialisation, so they go in first.
  const uint16_t deadPort = FreeLoopbackPort();
  Db().Exec("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface) VALUES ('SC01', '01', '0', "
            "'1065888', " + ProviderDb::Quote(sink.Url("/mo")) + ")");
  // SC02 points at a loopback port taken free with nothing listening on it, so forwarding an MO
  // there fails and is recorded with ResponseCode -1.
  Db().Exec("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface) VALUES ('SC02', '01', '0', "
            "'1065999', 'http://127.0.0.1:" + std::to_string(deadPort) + "/mo')");
  // ServiceID is assigned by the database, so it is read back here. DeliverLog.ServiceId and
  // DIALOG.TBL_SERVICEID must equal it.
  const long routeId = Db().Scalar("SELECT ServiceID FROM Service WHERE SPNumber = '1065888'");
  const long deadRouteId = Db().Scalar("SELECT ServiceID FROM Service WHERE SPNumber = '1065999'");

  // Expected segments: one each for rows 1, 2, 4 and 5, and three for the 400-byte row, 7 in all,
  // which is kSegments. Row 2 is 23 UTF-8 bytes, too short to split.
  std::vector<MtRow> rows = {
      {"13900000001", "Hello e2e relay", "10658881", "SVC1", "02", "5", "LNK0001", false, "", 0},
      {"13900000002", "你好，世界！Relay", "", "SVC2", "01", "0", "", false, "", 0},
      {"13900000003", LongAscii(), "10658883", "SVC3", "01", "0", "", false, "", 0},
      {"13900000004", "Push title", "", "SVC4", "01", "0", "", true, "wap.example.com/e2e", 0},
      {"1390000000512345678901234", "width check", "", "SVC5", "01", "0", "", false, "", 0},
  };
  for (MtRow& r : rows) {
    if (!r.wapPush) {
      r.id = Db().AddSubmit(r.mobile, r.msg, r.srcId, r.serviceId, r.feeType, r.feeCode, r.linkId);
    } else {
      // The push row is written by hand with PushURL and ISWappush, a bit column given as b'1'.
      // LAST_INSERT_ID() on the same connection then returns its SubmitID.
      Db().Exec("INSERT INTO Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, PushURL, ISWappush, SubmitState)"
                " VALUES (" + ProviderDb::Quote(r.mobile) + ", " + ProviderDb::Quote(r.msg) + ", '', " +
                ProviderDb::Quote(r.serviceId) + ", '01', '0', " + ProviderDb::Quote(r.pushUrl) + ", b'1', 0)");
      r.id = Db().Scalar("SELECT LAST_INSERT_ID()");
    }
    ASSERT_GT(r.id, 0);
  }

  ConfigureRelay(version);
  relay_->SetNumber("EnableHTTPClient", 1);
  relay_->SetText("DialogCarrierID", "CID7");
  relay_->SetText("DialogCarrierNAME", "CarrierE2E");
  relay_->SetNumber("MOHTTPQuestTimeout", 5000);
  // Taken before the start so that the service's StartTime can be bounded on both sides at the
  // end.
  const int64_t before = std::time(nullptr);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  // The gateway's LOGIN event carries both the protocol name and the numeric version the relay
  // sent.
  EXPECT_EQ(gateway_.Events("LOGIN")[0]["cmpp"], v3 ? "3.0" : "2.0");
  EXPECT_EQ(gateway_.Events("LOGIN")[0]["version"], std::to_string(version));

  // ---- MT: 5 rows, 7 segments -------------------------------------------------
  const size_t kSegments = 7;
  // The waits go in this order: all 7 submits seen, table Submit emptied, one MTMarked per row (5,
  // not 7), and one automatic report per segment.
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", kSegments, kLongWait)) << gateway_.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM Submit") == 0; }, kLongWait))
      << "rows still waiting: " << Db().Scalar("SELECT COUNT(*) FROM Submit");
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatMTMarked) == rows.size(); }));
  ASSERT_TRUE(gateway_.WaitCount("REPORT_SENT", kSegments));

  // Keyed by the destination as the gateway received it, possibly cut to `width`. Each lookup
  // below therefore uses `r.mobile.substr(0, width)`.
  std::map<std::string, std::vector<GwEvent>> byMobile;
  for (const GwEvent& e : gateway_.Events("SUBMIT")) {
    ASSERT_EQ(e.List("dests").size(), 1u);
    byMobile[e.List("dests")[0]].push_back(e);
  }
  for (const MtRow& r : rows) {
    SCOPED_TRACE("SubmitID " + std::to_string(r.id) + " to " + r.mobile);
    const std::string dest = r.mobile.substr(0, width);
    ASSERT_TRUE(byMobile.count(dest)) << "no submit for " << dest << "\n" << gateway_.Transcript();
    // The pool sends the segments of a split text side by side: they arrive in any order.
    std::vector<GwEvent> subs = byMobile[dest];
    // The sort is numeric through atoi, so part numbers order correctly even past 9, where string
    // order would put "10" before "2".
    std::sort(subs.begin(), subs.end(), [](const GwEvent& a, const GwEvent& b) {
      return std::atoi(a["pk_number"].c_str()) < std::atoi(b["pk_number"].c_str());
    });
    // Only plain text above 159 bytes is split. A push row is one PDU whatever its length.
    const bool split = r.msg.size() > 159 && !r.wapPush;
    ASSERT_EQ(subs.size(), split ? 3u : 1u);
    std::string joined;
    std::set<std::string> refs;
    for (size_t i = 0; i < subs.size(); ++i) {
      const GwEvent& e = subs[i];
      EXPECT_EQ(e["cmpp"], v3 ? "3.0" : "2.0");
      EXPECT_EQ(e["result"], "0");
      EXPECT_EQ(e["registered_delivery"], "1");
      EXPECT_EQ(e["msg_level"], "3");
      EXPECT_EQ(e.Text("msg_src"), "901234");
      // An empty SrcId falls back to the service number 1065888.
      EXPECT_EQ(e.Text("src_id"), r.srcId.empty() ? "1065888" : r.srcId);
      EXPECT_EQ(e.Text("service_id"), r.serviceId);
      EXPECT_EQ(e.Text("fee_type"), r.feeType);
      EXPECT_EQ(e.Text("fee_code"), r.feeCode);
      EXPECT_EQ(e["fee_usertype"], "0");
      EXPECT_EQ(e.Text("fee_terminal_id"), dest);
      // Link IDs exist only in CMPP 3.0. In 2.0 the field must come out empty even for row 1.
      EXPECT_EQ(e.Text("linkid"), v3 ? r.linkId : "");
      const std::string content = Unhex(e["content"]);
      if (r.wapPush) {
        EXPECT_EQ(e["msg_fmt"], "4");
        EXPECT_EQ(e["tp_udhi"], "1");
        // The content is hex-encoded, so 14 characters cover the first 7 bytes of the push header.
        EXPECT_EQ(e["content"].substr(0, 14), "0605040b8423f0");  // ports 2948 <- 9200
        EXPECT_NE(content.find("Push title"), std::string::npos);
        EXPECT_NE(content.find("wap.example"), std::string::npos);
      } else if (split) {
        EXPECT_EQ(e["msg_fmt"], "0");
        EXPECT_EQ(e["tp_udhi"], "1");
        EXPECT_EQ(e["pk_total"], "3");
        ASSERT_GE(content.size(), 6u);
        // Segment layout: bytes 0–2 are 05 00 03, byte 3 is the reference shared by all parts,
        // byte 4 is the total (3) and byte 5 the 1-based part number. The text starts at byte 6,
        // and joining it over the sorted parts must rebuild the row.
        EXPECT_EQ(Hex(content.substr(0, 3)), "050003");
        EXPECT_EQ(static_cast<unsigned char>(content[4]), 3);
        EXPECT_EQ(static_cast<unsigned char>(content[5]), i + 1);
        EXPECT_EQ(e["pk_number"], std::to_string(i + 1));
        refs.insert(content.substr(3, 1));
        joined += content.substr(6);
      } else {
        const bool ascii = IsAscii(r.msg);
        EXPECT_EQ(e["msg_fmt"], ascii ? "0" : "8");
        EXPECT_EQ(e["tp_udhi"], "0");
        EXPECT_EQ(e["pk_total"], "1");
        // A single non-ASCII segment must be the UCS-2 big-endian encoding of the UTF-8 row.
        EXPECT_EQ(content, ascii ? r.msg : Ucs2Be(r.msg));
      }
    }
    if (split) {
      EXPECT_EQ(joined, r.msg);
      EXPECT_EQ(refs.size(), 1u) << "one concatenation reference for all segments";
    }

    // Outcomes: every logged Msg_Id is one the gateway gave this row's segments.
    std::set<std::string> ids;
    for (const GwEvent& e : subs) ids.insert(e["msgid"]);
    // SubmitLog holds one row per Submit row even when split. Its MsgId is that of the segment
    // whose pk_number equals pk_total, which for an unsplit row is its only submit.
    std::vector<Row> log = Db().Rows("SELECT MsgId, SubmitResult, MsgFmt, SMSCount, Mobile FROM SubmitLog WHERE "
                                     "SubmitID = " + std::to_string(r.id));
    ASSERT_EQ(log.size(), 1u) << "one outcome per row, a split one too";
    for (const GwEvent& e : subs) {
      if (e["pk_number"] == e["pk_total"]) {
        EXPECT_EQ(log[0].at("MsgId"), e["msgid"]) << "the last segment's Msg_Id";
      }
    }
    for (const Row& l : log) {
      EXPECT_TRUE(ids.count(l.at("MsgId"))) << "Msg_Id " << l.at("MsgId") << " is not one the gateway gave";
      EXPECT_EQ(l.at("SubmitResult"), "0");
      EXPECT_EQ(l.at("Mobile"), r.mobile);
    }
    EXPECT_EQ(log[0].at("SMSCount"), split ? "3" : "1");
    // A push row is logged with format 4, and any other row with the format its submits used.
    EXPECT_EQ(log[0].at("MsgFmt"), r.wapPush ? "4" : subs[0]["msg_fmt"]);
  }

  // ---- status reports: one per segment, and two more by hand ------------------
  const GwEvent first = byMobile[rows[0].mobile][0];
  const GwEvent second = byMobile[rows[1].mobile][0];
  // Rows 1 and 2 have one segment each, so index 0 is their only submit. The two hand-made
  // reports, UNDELIV and a lowercase delivrd, bring the count to 7 + 2 = 9.
  gateway_.Command("report " + first["msgid"] + " UNDELIV " + rows[0].mobile);
  gateway_.Command("report " + second["msgid"] + " delivrd " + rows[1].mobile);
  const size_t kReports = kSegments + 2;
  ASSERT_TRUE(gateway_.WaitCount("REPORT_SENT", kReports)) << gateway_.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") == long(kReports); }))
      << Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") << " reports stored";
  std::set<std::string> submitted;
  for (const GwEvent& e : gateway_.Events("SUBMIT")) submitted.insert(e["msgid"]);
  // Multisets keep duplicates, because row 1's Msg_Id now has two reports, and the keys include
  // the status so that the two stay apart.
  std::multiset<std::string> sent, stored;
  for (const GwEvent& e : gateway_.Events("REPORT_SENT")) sent.insert(e["msgid"] + "|" + e["stat"] + "|" + e["dest"]);
  for (const Row& r : Db().Rows("SELECT MsgId, SubmitState, Mobile, SubmitTime, DoneTime FROM StatusReportLog")) {
    EXPECT_TRUE(submitted.count(r.at("MsgId"))) << r.at("MsgId");
    // CMPP report times are YYMMDDHHMM, ten digits, so the stored text must keep exactly that
    // length.
    EXPECT_EQ(r.at("SubmitTime").size(), 10u);
    EXPECT_EQ(r.at("DoneTime").size(), 10u);
    stored.insert(r.at("MsgId") + "|" + r.at("SubmitState") + "|" + r.at("Mobile"));
  }
  EXPECT_EQ(stored, sent);

  // ---- MOs ---------------------------------------------------------------------
  std::vector<MoCase> mos = {
      {"13800000001", "1065888001", "SVCMO1", 0, Gbk("中文上行MO"), "中文上行MO", "LINKMO1", MoCase::kRouted},
      {"13800000002", "1065888002", "SVCMO2", 8, Ucs2Be("Hello世界"), "Hello世界", "", MoCase::kRouted},
      {"13800000003", "1065888003", "SVCMO3", 15, Gbk("十五号格式"), "十五号格式", "", MoCase::kRouted},
      {"13800000004", "1065999004", "SVCMO4", 0, "to a dead route", "to a dead route", "", MoCase::kDeadRoute},
      {"13800000005", "9990005", "SVCMO5", 0, "no route here", "no route here", "", MoCase::kNoRoute},
  };
  // A trailing " 0 <linkid>" is added only for cases that carry a link ID.
  for (const MoCase& m : mos) {
    gateway_.Command("mo " + m.src + " " + m.dest + " " + m.serviceId + " " + std::to_string(m.fmt) + " " +
                     Hex(m.content) + (m.linkId.empty() ? "" : " 0 " + m.linkId));
  }
  // A long MO in three parts (concatenation header, TP_udhi 1).
  const std::vector<std::string> parts = {"part-one|", "part-two|", "part-three"};
  for (size_t i = 0; i < parts.size(); ++i) {
    // The length argument keeps the embedded zero byte, which a plain C-string constructor would
    // stop at. The header is 05 00 03, reference a7, total 3, then the part number 1–3.
    const std::string header = std::string("\x05\x00\x03\xa7\x03", 5) + static_cast<char>(i + 1);
    gateway_.Command("mo 13800000006 1065888006 SVCMO6 0 " + Hex(header + parts[i]) + " 1");
  }
  // Eight PDUs are sent, but DeliverLog must end with six rows: five single MOs plus one row for
  // the joined long MO. The sink gets four forwards: the three routed MOs and the long one. The
  // dead route's forward fails.
  const size_t kMoPdus = mos.size() + parts.size();
  ASSERT_TRUE(gateway_.WaitCount("MO_SENT", kMoPdus)) << gateway_.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") == long(mos.size() + 1); },
                        kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " MOs stored";
  ASSERT_TRUE(sink.WaitCount(4));

  // Each MO uses its own source number, so keying DeliverLog by Mobile both finds each case and
  // exposes a second copy.
  std::map<std::string, GwEvent> sentMo;  // by Msg_Id
  for (const GwEvent& e : gateway_.Events("MO_SENT")) sentMo[e["msgid"]] = e;
  std::map<std::string, Row> deliver;  // by source number
  for (const Row& r : Db().Rows("SELECT * FROM DeliverLog")) {
    EXPECT_FALSE(deliver.count(r.at("Mobile"))) << "stored twice: " << r.at("Mobile");
    deliver[r.at("Mobile")] = r;
  }
  for (const MoCase& m : mos) {
    SCOPED_TRACE("MO from " + m.src);
    ASSERT_TRUE(deliver.count(m.src));
    const Row& d = deliver[m.src];
    ASSERT_TRUE(sentMo.count(d.at("MsgId"))) << d.at("MsgId");
    EXPECT_EQ(sentMo[d.at("MsgId")].Text("src_terminal"), m.src);
    EXPECT_EQ(d.at("Msg"), m.stored);
    EXPECT_EQ(d.at("SPNumber"), m.dest);
    EXPECT_EQ(d.at("ServiceCode"), m.serviceId);
    EXPECT_EQ(d.at("LinkId"), v3 ? m.linkId : "");
    EXPECT_EQ(d.at("PKTotal"), "1");
    switch (m.route) {
      case MoCase::kRouted:
        EXPECT_EQ(d.at("ServiceId"), std::to_string(routeId));
        EXPECT_EQ(d.at("ResponseCode"), "200");
        EXPECT_EQ(d.at("ReplyBody"), "OK-e2e");
        break;
      case MoCase::kDeadRoute:
        EXPECT_EQ(d.at("ServiceId"), std::to_string(deadRouteId));
        EXPECT_EQ(d.at("ResponseCode"), "-1");
        break;
      case MoCase::kNoRoute:
        EXPECT_EQ(d.at("ServiceId"), "-1");
        EXPECT_EQ(d.at("ResponseCode"), "0");
        EXPECT_EQ(d.at("ReplyBody"), "");
        break;
    }
    // Only routed MOs reach the sink. The dead-route and no-route cases end here after their
    // DeliverLog checks.
    if (m.route != MoCase::kRouted) continue;
    // Its forwarding: the form fields in their order.
    bool found = false;
    for (const SinkRequest& q : sink.Requests()) {
      auto form = ParseForm(q.body);
      // The forward is matched by DIALOG.MSGID. The expected name order is not alphabetical, so
      // the check depends on ParseForm keeping the order of the posted body.
      if (FormValue(form, "DIALOG.MSGID") != d.at("MsgId")) continue;
      found = true;
      EXPECT_EQ(q.method, "POST");
      EXPECT_EQ(q.uri, "/mo");
      EXPECT_EQ(q.contentType, "application/x-www-form-urlencoded");
      std::vector<std::string> names;
      for (const auto& [k, v] : form) names.push_back(k);
      EXPECT_EQ(names, (std::vector<std::string>{"DIALOG.CARRIER_ID", "DIALOG.CARRIER_NAME", "DIALOG.MESSAGE",
                                                 "DIALOG.UMDA", "DIALOG.SERVICE_CODE", "DIALOG.TBL_SERVICEID",
                                                 "DIALOG.LINKID", "DIALOG.MSGID"}));
      EXPECT_EQ(FormValue(form, "DIALOG.CARRIER_ID"), "CID7");
      EXPECT_EQ(FormValue(form, "DIALOG.CARRIER_NAME"), "CarrierE2E");
      EXPECT_EQ(FormValue(form, "DIALOG.MESSAGE"), m.stored);
      EXPECT_EQ(FormValue(form, "DIALOG.UMDA"), m.src);
      EXPECT_EQ(FormValue(form, "DIALOG.SERVICE_CODE"), "SC01");
      EXPECT_EQ(FormValue(form, "DIALOG.TBL_SERVICEID"), std::to_string(routeId));
      EXPECT_EQ(FormValue(form, "DIALOG.LINKID"), v3 ? m.linkId : "");
    }
    EXPECT_TRUE(found) << "no forwarding of Msg_Id " << d.at("MsgId");
  }
  // The long MO: stored once, joined, with its three parts.
  ASSERT_TRUE(deliver.count("13800000006"));
  // The three parts are stored as one row with PKTotal 3. Which part's Msg_Id it keeps is not
  // fixed, only that the gateway sent it.
  const Row& joinedMo = deliver["13800000006"];
  EXPECT_EQ(joinedMo.at("Msg"), "part-one|part-two|part-three");
  EXPECT_EQ(joinedMo.at("PKTotal"), "3");
  EXPECT_EQ(joinedMo.at("SPNumber"), "1065888006");
  EXPECT_TRUE(sentMo.count(joinedMo.at("MsgId"))) << joinedMo.at("MsgId");
  EXPECT_EQ(joinedMo.at("ServiceId"), std::to_string(routeId));

  // Every DELIVER (MOs and reports) was answered with result 0.
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", kMoPdus + kReports));
  // 17 responses are expected: 8 MO PDUs plus 9 reports.
  for (const GwEvent& e : gateway_.Events("DELIVER_RESP")) EXPECT_EQ(e["result"], "0") << e["msgid"];

  // ---- the status block against the tables --------------------------------------
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatMOForwardFailed) == 1; }));
  const long submitLog = Db().Scalar("SELECT COUNT(*) FROM SubmitLog");
  const long reports = Db().Scalar("SELECT COUNT(*) FROM StatusReportLog");
  const long delivered = Db().Scalar("SELECT COUNT(*) FROM StatusReportLog WHERE UPPER(SubmitState) = 'DELIVRD'");
  const long moStored = Db().Scalar("SELECT COUNT(*) FROM DeliverLog");
  // Expectations come from the tables where they can. MOReceived counts PDUs (8) while MOStored
  // counts DeliverLog rows (6), and MTMarked counts rows (5) while SubmitSent and ResponseOK count
  // segments (7).
  const std::vector<std::pair<StatusOffset, long>> expected = {
      {relay::kStatMOReceived, long(kMoPdus)},
      {relay::kStatMOStored, moStored},
      {relay::kStatMTMarked, long(rows.size())},
      {relay::kStatSubmitSent, long(kSegments)},
      {relay::kStatSubmitNotSent, 0},
      {relay::kStatResponseOK, long(kSegments)},
      {relay::kStatResponseFailed, 0},
      {relay::kStatSubmitOutcomeStored, submitLog},
      {relay::kStatReportReceived, reports},
      {relay::kStatReportStored, reports},
      {relay::kStatQueryConnection, 1},
      {relay::kStatMTConnection, 1},
      {relay::kStatMOConnection, 1},
      {relay::kStatSRConnection, 1},
      {relay::kStatGateway, 1},
      {relay::kStatReportDelivered, delivered},
      {relay::kStatReportNotDelivered, reports - delivered},
      {relay::kStatMOForwarded, 4},
      {relay::kStatMOForwardFailed, 1},
  };
  for (const auto& [offset, want] : expected) EXPECT_EQ(long(relay_->Status(offset)), want) << "byte " << offset;
  // 9 reports with only the hand-made UNDELIV undelivered gives 8. The lowercase delivrd counts as
  // delivered through UPPER in the query.
  EXPECT_EQ(delivered, long(kReports) - 1);
  EXPECT_GE(relay_->StartTime(), before);
  EXPECT_LE(relay_->StartTime(), std::time(nullptr));

  // The per-message records of log level 4.
  EXPECT_EQ(relay_->CountLog("MT消息|"), int(rows.size()));
  EXPECT_EQ(relay_->CountLog("MT应答|"), int(submitLog));
  EXPECT_EQ(relay_->CountLog("上行消息|"), int(moStored));
  EXPECT_EQ(relay_->CountLog("状态报告|"), int(reports));
  // The single route-not-found warning comes from the kNoRoute MO, whose 9990005 matches no
  // Service.
  EXPECT_EQ(relay_->CountLog("WARNING|Route info not found."), 1);
  // The three routed MOs and the long one all match 1065888, so at least four match lines are
  // expected. The dead route matches 1065999 and adds none.
  EXPECT_GE(relay_->CountLog("信息：路由匹配，服务号码 = 1065888, PostInterface = " + sink.Url("/mo")), 4);

  EXPECT_TRUE(StopRelayInOrder());
  EXPECT_TRUE(gateway_.WaitCount("TERMINATE", 1)) << "the stop logs the connection out";
}

// Runs the flow once per protocol, with readable names in place of the numbers 48 and 32.
INSTANTIATE_TEST_SUITE_P(Versions, E2eFlow, ::testing::Values(48, 32),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param == 48 ? std::string("Cmpp30") : std::string("Cmpp20");
                         });

// MTs, their reports and a burst of MOs at the same time: every one of them
// arrives once, and the counters still agree with the tables.
class E2eFlowBurst : public E2eTest {};

TEST_F(E2eFlowBurst, TrafficBothWaysAtOnceLosesNothing) {
  constexpr int kMts = 150, kMos = 150;
  UseScratchDatabase();
  HttpSink sink;
  ASSERT_TRUE(StartGateway());
  Db().Exec("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface) VALUES ('SC01', '01', '0', "
            "'1065888', " + ProviderDb::Quote(sink.Url("/mo")) + ")");
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 100);
  relay_->SetNumber("WorkThreads", 32);
  relay_->SetNumber("EnableHTTPClient", 1);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());

  std::map<std::string, long> mtByMobile;
  for (int i = 0; i < kMts; ++i) {
    // Mobiles 13951000000 to 13951000149 are distinct, so each SubmitID can be found by number.
    // The text alternates between Chinese and ASCII by parity.
    const std::string mobile = "1395" + std::to_string(1000000 + i);
    mtByMobile[mobile] = Db().AddSubmit(mobile, i % 2 ? "双向同时 " + std::to_string(i) : "both ways " + std::to_string(i));
  }
  std::map<std::string, std::string> moText;  // source number -> text
  for (int i = 0; i < kMos; ++i) {
    const std::string src = "1385" + std::to_string(1000000 + i);
    // Every third MO is ASCII and the rest Chinese. All are sent GBK-encoded in format 15, and
    // each destination is 1065888 plus one digit, so all of them route to SC01 and are forwarded.
    const std::string text = i % 3 ? "上行 " + std::to_string(i) : "mo " + std::to_string(i);
    moText[src] = text;
    gateway_.Command("mo " + src + " 1065888" + std::to_string(i % 10) + " SVC 15 " + Hex(Gbk(text)));
  }

  ASSERT_TRUE(gateway_.WaitCount("MO_SENT", kMos)) << gateway_.Transcript();
  // The waits use >= so that an extra row does not hang them. Exact counts and duplicates are
  // checked afterwards.
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= kMos; }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " MOs stored";
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") >= kMts; }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM SubmitLog") << " outcomes stored";
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") >= kMts; }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") << " reports stored";
  ASSERT_TRUE(sink.WaitCount(kMos, kLongWait)) << sink.Requests().size() << " forwarded";

  std::map<std::string, int> seen;
  for (const Row& r : Db().Rows("SELECT Mobile, Msg FROM DeliverLog")) {
    ++seen[r.at("Mobile")];
    EXPECT_EQ(r.at("Msg"), moText[r.at("Mobile")]) << r.at("Mobile");
  }
  // 150 distinct sources, each stored once, with the text sent from that source.
  EXPECT_EQ(seen.size(), size_t(kMos));
  for (const auto& [src, n] : seen) EXPECT_EQ(n, 1) << src << " stored " << n << " times";
  std::set<std::string> forwarded;
  for (const SinkRequest& q : sink.Requests()) forwarded.insert(FormValue(ParseForm(q.body), "DIALOG.UMDA"));
  EXPECT_EQ(forwarded.size(), size_t(kMos));

  std::map<long, int> outcomes;
  for (const Row& r : Db().Rows("SELECT SubmitID, SubmitResult FROM SubmitLog")) {
    ++outcomes[std::atol(r.at("SubmitID").c_str())];
    EXPECT_EQ(r.at("SubmitResult"), "0");
  }
  for (const auto& [mobile, id] : mtByMobile) EXPECT_EQ(outcomes[id], 1) << "SubmitID " << id;
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit"), 0);
  EXPECT_EQ(gateway_.Count("SUBMIT"), size_t(kMts));
  // Every MT is short enough for one segment, so 150 distinct report Msg_Ids means one report per
  // MT.
  EXPECT_EQ(Db().Scalar("SELECT COUNT(DISTINCT MsgId) FROM StatusReportLog"), kMts);

  // 300 responses: one per MO and one per automatic report.
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", size_t(kMos + kMts)));
  // ReportDelivered equal to kMts requires every automatic report to be delivered, and
  // MOForwardFailed 0 requires every forward to the sink to succeed.
  for (const auto& [offset, want] : std::vector<std::pair<StatusOffset, long>>{
           {relay::kStatMOReceived, kMos},      {relay::kStatMOStored, kMos},       {relay::kStatMTMarked, kMts},
           {relay::kStatSubmitSent, kMts},      {relay::kStatResponseOK, kMts},     {relay::kStatSubmitOutcomeStored, kMts},
           {relay::kStatReportReceived, kMts},  {relay::kStatReportStored, kMts},   {relay::kStatReportDelivered, kMts},
           {relay::kStatMOForwarded, kMos},     {relay::kStatMOForwardFailed, 0}})
    EXPECT_EQ(long(relay_->Status(offset)), want) << "byte " << offset;
  EXPECT_TRUE(StopRelayInOrder());
}

}  // namespace
}  // namespace e2e
