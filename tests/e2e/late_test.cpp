// A gateway that is not there when the service starts: not listening yet,
// refusing the first logins, or not listening after a database that came up
// late. The service keeps trying the links that are down at the pace of a
// link's relogin and finishes its start once they are up, without a restart;
// a stop or a re-initialisation ends that wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kStartFailed = "严重：网关服务启动失败！";
constexpr const char* kRetryBegins = "严重：网关连接未全部建立，每 5 秒重试一次";
constexpr const char* kRetryDone = "信息：网关连接成功，已重试";
constexpr const char* kConnectFailed = "TCPSocket::Connect() failed";

class E2eLate : public E2eTest {
 protected:
  // The relay against a gateway port that nobody listens on yet.
  void ConfigureForLateGateway() {
    latePort_ = FreeLoopbackPort();
    relay_->SetDefaults(latePort_, 48);
    if (scratch_) {
      const kestrel_test::DbTestSettings& s = kestrel_test::DbTestEnvironment();
      relay_->SetDatabase(scratch_->Dsn(), s.user, s.password);
    } else if (mdb_) {
      relay_->SetDatabase(mdb_->Dsn(), mdb_->User(), mdb_->Password());
    }
  }
  ::testing::AssertionResult StartLateGateway() {
    GatewayProcess::Options o;
    o.extraArgs = {"--port", std::to_string(latePort_)};
    return StartGateway(o);
  }
  // The start gave up and the retry has made at least one attempt of its own
  // (the start's three attempts, then one more): the wait is under way.
  ::testing::AssertionResult RetryUnderWay() {
    if (!relay_->WaitLog(kStartFailed) || !relay_->WaitLog(kRetryBegins) || !relay_->WaitLog(kConnectFailed, 4))
      return ::testing::AssertionFailure() << "no retry after the failed start:\n" << Tail(relay_->Log(), 30);
    return ::testing::AssertionSuccess();
  }
  // Every row sent once and logged with the gateway's answer, without a restart.
  void ExpectEveryRowSentOnce(const std::map<long, std::string>& rows) {
    ASSERT_TRUE(WaitSettled(Db(), gateway_)) << Classify(Db(), rows, gateway_).Describe();
    const BatchOutcome o = Classify(Db(), rows, gateway_);
    EXPECT_EQ(o.loggedOk, o.rows) << o.Describe();
    EXPECT_EQ(o.sentTwice, 0) << o.Describe();
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), long(rows.size()));
    EXPECT_EQ(gateway_.Count("SUBMIT"), rows.size());
    EXPECT_EQ(relay_->CountLog("Service mobrelay Started"), 1) << "no restart";
    EXPECT_EQ(relay_->CountLog("信息：网关服务重新启动"), 0) << "no re-initialisation";
    EXPECT_EQ(relay_->CountLog(kRetryDone), 1);
    EXPECT_EQ(relay_->Status(relay::kStatGateway), 1u);
  }

  uint16_t latePort_ = 0;
};

// Nobody listens at the start; the gateway comes later.
TEST_F(E2eLate, GatewayNotListeningAtTheStartGetsEveryWaitingRow) {
  UseScratchDatabase();
  const auto rows = AddBatch(Db(), 40, "13961");
  ConfigureForLateGateway();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(RetryUnderWay());
  const std::string early = relay_->Log();
  EXPECT_NE(early.find("错误：无法连接网关 127.0.0.1:" + std::to_string(latePort_) + "：连接被拒绝"),
            std::string::npos)
      << "the refused connection in words";
  EXPECT_NE(early.find("SMGAddress=127.0.0.1"), std::string::npos) << "the settings to check are named";
  EXPECT_EQ(relay_->Status(relay::kStatGateway), 0u) << "shown down while it waits";
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0"), long(rows.size())) << "all waiting";

  ASSERT_TRUE(StartLateGateway());
  ASSERT_TRUE(WaitLogin()) << Tail(relay_->Log(), 30);
  ExpectEveryRowSentOnce(rows);
  const std::string log = relay_->Log();
  EXPECT_NE(log.find("信息：网关登录成功 127.0.0.1:" + std::to_string(latePort_) + "，账号=901234，版本=0x30（CMPP 3.0）"),
            std::string::npos)
      << "the login in words";
  // The long-MO merger of a finished start runs: a two-part MO is stored whole.
  gateway_.Command("mo 13800138001 1065888 SVC 15 0500037702" "01" + Hex("late ") + " 1");
  gateway_.Command("mo 13800138001 1065888 SVC 15 0500037702" "02" + Hex("gateway") + " 1");
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") == 1; }));
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog WHERE Msg = 'late gateway' AND PKTotal = 2"), 1);
  // The start gave up once, said so once; the retry named itself once.
  EXPECT_EQ(relay_->CountLog(kStartFailed), 1);
  EXPECT_EQ(relay_->CountLog(kRetryBegins), 1);
  EXPECT_TRUE(StopRelayInOrder());
}

// The gateway listens but refuses the logins until it is told otherwise.
TEST_F(E2eLate, GatewayRefusingTheFirstLoginsGetsEveryWaitingRow) {
  UseScratchDatabase();
  const auto rows = AddBatch(Db(), 40, "13962");
  ConfigureForLateGateway();
  ASSERT_TRUE(StartLateGateway());
  gateway_.Command("refuse on");
  ASSERT_TRUE(gateway_.WaitCount("REFUSE", 1));
  ASSERT_TRUE(StartRelay());
  // The start's three logins and at least one of the retry's, all refused.
  ASSERT_TRUE(gateway_.WaitEvents("LOGIN", [](const std::vector<GwEvent>& of) { return of.size() >= 4; }, kLongWait))
      << gateway_.Transcript();
  for (const GwEvent& e : gateway_.Events("LOGIN")) EXPECT_EQ(e["status"], "3");
  EXPECT_TRUE(relay_->WaitLog(kRetryBegins));
  EXPECT_NE(relay_->Log().find("拒绝登录（账号=901234）：认证错（登录名或密码不对，请检查 SPLoginName 和 SPPassword）"),
            std::string::npos)
      << "the refusal in words\n"
      << Tail(relay_->Log(), 20);
  EXPECT_EQ(gateway_.Count("SUBMIT"), 0u);

  gateway_.Command("refuse off");
  ASSERT_TRUE(WaitLogin()) << Tail(relay_->Log(), 30);
  ExpectEveryRowSentOnce(rows);
  // One link configured, one link up: the retry opened only what was missing.
  size_t accepted = 0;
  for (const GwEvent& e : gateway_.Events("LOGIN")) accepted += e["status"] == "0";
  EXPECT_EQ(accepted, 1u);
  // A running link that drops logs in again by itself, and says so.
  gateway_.Command("drop");
  ASSERT_TRUE(WaitLogin(2));
  EXPECT_TRUE(relay_->WaitLog("错误：与网关的连接中断："));
  EXPECT_TRUE(relay_->WaitLog("信息：连接已恢复，网关重新登录成功 127.0.0.1:" + std::to_string(latePort_)));
  EXPECT_TRUE(StopRelayInOrder());
}

// The database comes up late, and then the gateway is not there yet: the
// one retry goes on from the database to the gateway.
TEST_F(E2eLate, LateDatabaseThenLateGateway) {
  UsePrivateServer();
  const auto rows = AddBatch(Db(), 30, "13963");
  ConfigureForLateGateway();
  std::string error;
  ASSERT_TRUE(mdb_->Stop(&error)) << error;
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(relay_->WaitLog("严重：数据库连接失败，每 ", 1, kLongWait)) << Tail(relay_->Log(), 30);
  EXPECT_EQ(relay_->CountLog(kConnectFailed), 0) << "no gateway attempt without the database";
  ASSERT_TRUE(mdb_->Restart(&error)) << error;
  db_->Reopen();
  ASSERT_TRUE(relay_->WaitLog("信息：数据库连接成功，已重试", 1, kLongWait));
  ASSERT_TRUE(RetryUnderWay());
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0"), long(rows.size()));

  ASSERT_TRUE(StartLateGateway());
  ASSERT_TRUE(WaitLogin()) << Tail(relay_->Log(), 30);
  ExpectEveryRowSentOnce(rows);
  EXPECT_TRUE(StopRelayInOrder());
}

// A continue during the wait ends it and starts afresh; a stop during the
// next wait ends it at once: no attempt after the stop began.
TEST_F(E2eLate, ContinueAndStopEndTheWait) {
  UseScratchDatabase();
  ConfigureForLateGateway();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(RetryUnderWay());

  ASSERT_TRUE(relay_->Signal(SIGHUP));
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restarted", 1, kLongWait));
  ASSERT_TRUE(relay_->WaitLog(kRetryBegins, 2)) << "the re-initialisation's own retry";
  const int attempts = relay_->CountLog(kConnectFailed);
  ASSERT_TRUE(relay_->WaitLog(kConnectFailed, attempts + 1, kLongWait)) << "the new retry tries";

  EXPECT_TRUE(StopRelayInOrder());
  const std::string log = relay_->Log();
  const size_t stopping = log.rfind("信息：网关服务停止中...");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_EQ(log.find(kConnectFailed, stopping), std::string::npos) << log.substr(stopping);
  // One retry at a time: the first ended with the re-initialisation, so the
  // attempts of the whole run are the starts' and one retry's at a time.
  EXPECT_EQ(relay_->CountLog(kRetryDone), 0);
}

}  // namespace
}  // namespace e2e
