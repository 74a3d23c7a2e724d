// What the simulator is for, end to end: mobrelay in CMPP 3.0 logs in to
// gwsim's gateway (its core, in this process, without windows), sends the
// MTs that SendProbe's submit call stored, and records the simulator's
// answers and "DELIVRD" reports; MOs sent through the Send-MO path reach
// DeliverLog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "gwsim/core/Gateway.h"
#include "gwsim/core/LogSystem.h"
#include "gwsim/core/SendMo.h"
#include "gwsim/core/SimSettings.h"
#include "platform/gbk.h"
#include "platform/gui/MessageBox.h"
#include "sendprobe/ProbeDatabase.h"
#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

// The simulator's display, in memory.
class MemoryDisplay : public gwsim::IDisplay {
 public:
  size_t Length() override {
    std::lock_guard<std::mutex> g(lock_);
    return text_.size();
  }
  std::string Text(size_t maxChars) override {
    std::lock_guard<std::mutex> g(lock_);
    return text_.substr(0, maxChars);
  }
  void Append(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock_);
    text_ += text;
  }
  void Clear() override {
    std::lock_guard<std::mutex> g(lock_);
    text_.clear();
  }

 private:
  std::mutex lock_;
  std::string text_;
};

class E2eGwsim : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    setenv("GWSIM_HOME", Folder().c_str(), 1);
    gwsim::RegisterDisplay(&display_);
    platform::gui::SetMessageBoxHook([this](QWidget*, const QString& text, const QString&, unsigned) {
      std::lock_guard<std::mutex> g(boxLock_);
      boxes_.push_back(text.toStdString());
      return static_cast<int>(platform::gui::IDOK);
    });
  }
  void TearDown() override {
    if (relay_ && relay_->Running()) relay_->Stop(kWait);
    if (gwsim::IsGatewayRunning()) gwsim::StopGateway();
    gwsim::RegisterDisplay(nullptr);
    platform::gui::SetMessageBoxHook({});
    E2eTest::TearDown();
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> g(boxLock_);
    return boxes_;
  }

  MemoryDisplay display_;
  std::mutex boxLock_;
  std::vector<std::string> boxes_;
};

struct Mt {
  const char* mobile;
  const char* text;  // UTF-8
  uint32_t count;
};

TEST_F(E2eGwsim, TheRelayRunsItsRoundsAgainstTheSimulator) {
  UseScratchDatabase();
  const uint16_t port = FreeLoopbackPort();
  // The SP table lets in the relay's login from 127.0.0.1; the secret stands
  // in the clear, as a tester may write it by hand.
  WriteFile(Folder() + "/setting.ini",
            "[serv_cfg]\nservip=127.0.0.1\nservport=" + std::to_string(port) +
                "\nismg_id=123456\nmiscid=MISC\nsockettimeout=10\n[client_cfg]\nicpid=901234\npwd=" +
                std::string(kGatewaySecret) + "\nspid=1065888\nvalidip=127.0.0.1\n");
  gwsim::Settings().Load("setting.ini");
  ASSERT_TRUE(gwsim::StartGateway()) << display_.Text(4096);

  // MTs through SendProbe's call of uspAddSubmit: plain, Chinese and full
  // width text, one of them twice.
  const kestrel_test::DbTestSettings& s = kestrel_test::DbTestEnvironment();
  sendprobe::CProbeDatabase probe;
  probe.SetConnectionString(sendprobe::BuildConnectionString(scratch_->Dsn(), s.user, s.password));
  probe.SetProcedureName("uspAddSubmit");
  const Mt mts[] = {
      {"13900000001", "Hello gwsim", 2}, {"13900000002", "测试 你好！", 1}, {"13900000003", "ＦＵＬＬ 宽", 1},
  };
  size_t stored = 0;
  for (const Mt& mt : mts) {
    sendprobe::ProbeMessage m{mt.mobile, "1065888", platform::Utf8ToGbk(mt.text), "SVC", "01", "0", ""};
    const auto outcome = probe.SendRepeated(mt.count, m);
    ASSERT_FALSE(outcome.Failed) << mt.mobile;
    stored += outcome.Calls;
  }
  ASSERT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit"), long(stored));

  relay_->SetDefaults(port, 48);
  relay_->SetDatabase(scratch_->Dsn(), s.user, s.password);
  ASSERT_TRUE(StartRelay());

  // Every MT answered with a Msg_Id and result 0, and reported "DELIVRD"
  // under the same Msg_Id.
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") == long(stored); }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM SubmitLog") << " of " << stored << " answered\n" << display_.Text(8192);
  // Texts are compared here, not in SQL: statement texts with such
  // characters are what the ODBC driver's wide-character path miscounts.
  std::set<std::string> sent;
  std::map<std::string, long> texts;  // mobile and text -> rows
  for (const Row& r : Db().Rows("SELECT MsgId, SubmitResult, Mobile, Msg FROM SubmitLog")) {
    SCOPED_TRACE(r.at("Mobile"));
    EXPECT_EQ(r.at("SubmitResult"), "0");
    EXPECT_FALSE(r.at("MsgId").empty());
    sent.insert(r.at("MsgId"));
    ++texts[r.at("Mobile") + "|" + r.at("Msg")];
  }
  EXPECT_EQ(sent.size(), stored);  // a new identifier for each
  for (const Mt& mt : mts) EXPECT_EQ(texts[std::string(mt.mobile) + "|" + mt.text], long(mt.count)) << mt.text;
  ASSERT_TRUE(
      WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") == long(stored); }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM StatusReportLog") << " of " << stored << " reports stored";
  std::set<std::string> reported;
  for (const Row& r : Db().Rows("SELECT MsgId, SubmitState, SubmitTime, DoneTime FROM StatusReportLog")) {
    EXPECT_EQ(r.at("SubmitState"), "DELIVRD");
    EXPECT_EQ(r.at("SubmitTime").size(), 10u);
    EXPECT_EQ(r.at("DoneTime").size(), 10u);
    reported.insert(r.at("MsgId"));
  }
  EXPECT_EQ(reported, sent);

  // MOs through the Send-MO path: the dialog's defaults (GBK text) and a
  // UCS-2 text, three times each.
  gwsim::MoFields gbk = gwsim::DefaultMoFields();
  gbk.Dest_Id = "1065888";
  gbk.Send_Counts = 3;
  gbk.Interval = 0;
  gwsim::MoFields ucs2 = gbk;
  ucs2.Msg_Fmt = 8;
  ucs2.Src_terminal_Id = "13912340000";
  ucs2.Msg_Content = platform::Utf16ToUcs2Be(u"测试ＵＣＳ２ 你好");
  ucs2.Msg_Length = static_cast<int>(ucs2.Msg_Content.size());
  ASSERT_EQ(gwsim::SendMoLoop(gbk), 0);
  ASSERT_EQ(gwsim::SendMoLoop(ucs2), 0);
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") == 6; }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " MOs stored";
  std::map<std::string, long> mos;  // mobile, service number and text -> rows
  long lastLink = 0;
  for (const Row& r : Db().Rows("SELECT Mobile, SPNumber, Msg, LinkId FROM DeliverLog")) {
    ++mos[r.at("Mobile") + "|" + r.at("SPNumber") + "|" + r.at("Msg")];
    lastLink += r.at("LinkId") == ucs2.LinkID;
  }
  EXPECT_EQ(mos["13912345678|1065888|Test MO! 测试Deliver消息!"], 3);
  EXPECT_EQ(mos["13912340000|1065888|测试ＵＣＳ２ 你好"], 3);
  EXPECT_EQ(lastLink, 1);  // the last MO's LinkID, as the dialog shows it, is the one stored

  EXPECT_TRUE(Boxes().empty()) << Boxes().front();
  relay_->Stop(kWait);
  EXPECT_TRUE(NoSanitizerReport(relay_->Stderr()));
  gwsim::StopGateway();
  EXPECT_NE(display_.Text(1 << 20).find("网关服务停止."), std::string::npos);
}

}  // namespace
}  // namespace e2e
