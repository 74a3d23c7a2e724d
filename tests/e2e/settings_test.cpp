// Bad settings and unreachable peers: each is named by a clear log line, and
// the service keeps running with its pages answering.
#include <gtest/gtest.h>

#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"

namespace e2e {
namespace {

// Each case starts the relay with one bad setting or unreachable peer, counts the log line that
// names the fault, checks that the HTTP pages still answer with the right authentication results,
// and compares the database and gateway status values. The first switch injects the fault before
// StartRelay, and the second checks its effects afterwards. The Submit row is added before the
// relay starts so it is already waiting. The second suite starts with the database or the gateway
// broken, posts the Parameters form back, and expects a restart that sends that waiting row.
enum class Fault { kUnknownDbType, kNoConnections, kUnreachableDatabase, kRefusedLogin };

// One case: the fault to inject, plus what the log and the query-connection status must show after
// start.
struct BadSettingCase {
  const char* name;
  Fault fault;
  const char* line;  // the line that names the fault
  int times;         // how often it is logged
  uint32_t databaseState;  // status byte 84 afterwards
};

// Lets gtest print a case by its name in messages instead of dumping its bytes.
void PrintTo(const BadSettingCase& c, std::ostream* os) { *os << c.name; }

class E2eBadSettings : public E2eTest, public ::testing::WithParamInterface<BadSettingCase> {};

TEST_P(E2eBadSettings, LogsTheFaultAndKeepsThePagesAnswering) {
  const BadSettingCase& c = GetParam();
  // The unreachable case makes no scratch database; the row below is added only when db_ is set.
  if (c.fault != Fault::kUnreachableDatabase) UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  // Used only to check later that this password never reaches the log.
  const std::string dbPassword = "Pw-never-logged-77";
  switch (c.fault) {
    case Fault::kUnknownDbType:
      relay_->SetText("DBType", "MYSQL");  // the type is compared exactly
      break;
    case Fault::kNoConnections:
      relay_->SetNumber("MTAndMOConnections", 0);
      break;
    case Fault::kUnreachableDatabase:
      relay_->SetDatabase("kestrel_no_such_dsn", "nobody", dbPassword);
      break;
    case Fault::kRefusedLogin:
      // The gateway must be refusing logins before the relay starts; its REFUSE event confirms the
      // mode is on.
      gateway_.Command("refuse on");
      ASSERT_TRUE(gateway_.WaitCount("REFUSE", 1));
      break;
  }
  long rowId = 0;
  // Added before start, so in the unknown-type case it shows that no poll picks the row up.
  if (db_) rowId = Db().AddSubmit("13900000009", "waits for a working service");

  ASSERT_TRUE(StartRelay());
  EXPECT_EQ(relay_->CountLog(c.line), c.times) << relay_->Log();

  // The pages answer whatever the relay's state.
  EXPECT_EQ(HttpGet(relay_->HttpPort(), "/welcome.html").status, 200);
  // No credentials and a wrong password both get 401; only the admin password gets the page with
  // its title.
  EXPECT_EQ(HttpGet(relay_->HttpPort(), "/Parameters").status, 401);
  EXPECT_EQ(HttpGet(relay_->HttpPort(), "/Parameters", "admin", "wrong-password").status, 401);
  HttpReply page = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("配置参数"), std::string::npos);

  // 0 only when the database cannot be reached, 1 in the other three cases.
  EXPECT_EQ(relay_->Status(relay::kStatQueryConnection), c.databaseState);
  switch (c.fault) {
    case Fault::kUnknownDbType:
      // The database and the gateway are up, but every poll fails and the row waits.
      EXPECT_EQ(relay_->Status(relay::kStatGateway), 1u);
      // Waits for two reconnect lines, showing the failing poll is retried rather than run once.
      EXPECT_TRUE(relay_->WaitLog("DB Connection,Reconnect...", 2)) << relay_->Log();
      EXPECT_EQ(Db().Scalar("SELECT SubmitState FROM Submit WHERE SubmitID = " + std::to_string(rowId)), 0);
      EXPECT_EQ(gateway_.Count("SUBMIT"), 0u);
      break;
    case Fault::kNoConnections:
      EXPECT_EQ(relay_->CountLog("严重：网关服务启动失败！"), 1);
      EXPECT_EQ(relay_->Status(relay::kStatGateway), 0u);
      EXPECT_EQ(gateway_.Count("LOGIN"), 0u);
      break;
    case Fault::kUnreachableDatabase:
      // No database, so no relay client start either; the password stays out of the log.
      EXPECT_EQ(relay_->Status(relay::kStatGateway), 0u);
      EXPECT_EQ(relay_->CountLog("信息：数据库连接成功！"), 0);
      // Three failed connects, matching the three retry lines expected from the table.
      EXPECT_EQ(relay_->CountLog("数据库异常：数据库连接失败，连接="), 3);
      EXPECT_EQ(relay_->CountLog(dbPassword), 0);
      EXPECT_EQ(gateway_.Count("LOGIN"), 0u);
      break;
    case Fault::kRefusedLogin: {
      EXPECT_EQ(relay_->Status(relay::kStatGateway), 0u);
      // At least one, since the relay may try again; every login the gateway recorded carries
      // status 3.
      EXPECT_GE(relay_->CountLog("严重：创建第 1 个连接失败！"), 1);
      auto logins = gateway_.Events("LOGIN");
      ASSERT_FALSE(logins.empty());
      for (const GwEvent& e : logins) EXPECT_EQ(e["status"], "3");
      break;
    }
  }
  EXPECT_TRUE(StopRelayInOrder());
}

// The last two numbers of each case are the expected count of its line and the query-connection
// status.
INSTANTIATE_TEST_SUITE_P(
    Cases, E2eBadSettings,
    ::testing::Values(
        BadSettingCase{"UnknownDbType", Fault::kUnknownDbType,
                       "严重：不支持的数据库类型！请在DBType配置中输入mssql，mysql或oracle。", 1, 1},
        BadSettingCase{"NoConnections", Fault::kNoConnections,
                       "严重：MO连接数，MT连接数和MOMT连接数至少要有一个不为零！", 1, 1},
        BadSettingCase{"UnreachableDatabase", Fault::kUnreachableDatabase, "严重：连接数据库失败，重试中......", 3, 0},
        BadSettingCase{"RefusedLogin", Fault::kRefusedLogin, "严重：网关服务启动失败！", 1, 1}),
    [](const ::testing::TestParamInfo<BadSettingCase>& p) { return std::string(p.param.name); });

// A service that came up without its database or its gateway comes up fully
// once the cause is mended and the form is stored again.
enum class Repair { kDatabase, kGateway };

void PrintTo(Repair r, std::ostream* os) { *os << (r == Repair::kDatabase ? "database" : "gateway"); }

class E2eRepairedByForm : public E2eTest, public ::testing::WithParamInterface<Repair> {};

TEST_P(E2eRepairedByForm, StoredFormBringsTheServiceUp) {
  const Repair repair = GetParam();
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  if (repair == Repair::kDatabase) {
    relay_->SetDatabase("kestrel_no_such_dsn", "nobody", "");
  } else {
    gateway_.Command("refuse on");
    ASSERT_TRUE(gateway_.WaitCount("REFUSE", 1));
  }
  // Added before start; the test later waits for it in SubmitLog with SubmitResult 0 as proof the
  // service came fully up.
  const long rowId = Db().AddSubmit("13900000042", "sent once the service is up");
  ASSERT_TRUE(StartRelay());
  EXPECT_EQ(relay_->Status(relay::kStatGateway), 0u);
  // A bad DSN leaves the database status at 0; a refused login alone leaves it at 1.
  EXPECT_EQ(relay_->Status(relay::kStatQueryConnection), repair == Repair::kDatabase ? 0u : 1u);

  HttpReply page = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  ASSERT_EQ(page.status, 200) << page.error;
  // Every field is posted back as read, except that the database repair swaps in the scratch DSN
  // and the environment's user and password.
  auto fields = FormInputs(page.body);
  const kestrel_test::DbTestSettings& env = kestrel_test::DbTestEnvironment();
  if (repair == Repair::kDatabase) {
    for (auto& [k, v] : fields) {
      if (k == "DataSource") v = scratch_->Dsn();
      if (k == "DBUser") v = env.user;
      if (k == "DBPassword") v = env.password;
    }
  } else {
    gateway_.Command("refuse off");  // the form is stored unchanged
    // The second REFUSE event confirms refusal is off before the form is posted.
    ASSERT_TRUE(gateway_.WaitCount("REFUSE", 2));
  }
  HttpReply stored = HttpPostForm(relay_->HttpPort(), "/Parameters", EncodeForm(fields), "admin", kAdminPassword);
  ASSERT_EQ(stored.status, 200) << stored.error << stored.body;
  // Posting the form restarts the service; the start line and statuses are checked only after the
  // restart line appears.
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restart\tInitialisation", 1, kLongWait)) << relay_->Log();

  // Once only: the gateway had not started before the repair.
  EXPECT_EQ(relay_->CountLog("信息：网关服务启动！"), 1);
  EXPECT_EQ(relay_->Status(relay::kStatQueryConnection), 1u);
  EXPECT_EQ(relay_->Status(relay::kStatGateway), 1u);
  ASSERT_TRUE(WaitLogin());
  ASSERT_TRUE(WaitUntil([&] {
    return Db().Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitResult = 0 AND SubmitID = " +
                       std::to_string(rowId)) == 1;
  }, kLongWait)) << relay_->Log();
  if (repair == Repair::kDatabase) {
    // The password typed into the form is stored protected, never in the clear.
    const std::string values = ReadFile(relay_->SettingsFile());
    EXPECT_NE(values.find("\"DBPassword\"="), std::string::npos) << values;
    EXPECT_EQ(values.find(env.password), std::string::npos) << "the password is stored in the clear";
    EXPECT_EQ(relay_->CountLog(env.password), 0);
  }
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Causes, E2eRepairedByForm, ::testing::Values(Repair::kDatabase, Repair::kGateway),
                         [](const ::testing::TestParamInfo<Repair>& p) {
                           return std::string(p.param == Repair::kDatabase ? "Database" : "Gateway");
                         });

}  // namespace
}  // namespace e2e
