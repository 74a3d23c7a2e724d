// The two loggers of database errors, without a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "relay/db/DbConnect.h"
#include "relay/log/Log.h"

using namespace relay;
using platform::ado::ComError;

namespace {

// Accepts every level and stores each line as "level text", ignoring the middle argument.
class Lines : public ILogSink {
 public:
  bool Enabled(int) const override { return true; }
  void Write(int level, std::string_view, std::string_view text) override {
    lines.push_back(std::to_string(level) + " " + std::string(text));
  }
  std::vector<std::string> lines;
};

class DbLog : public ::testing::Test {
 protected:
  // The sink is installed for each test and removed in TearDown, so later code never writes into a
  // destroyed sink.
  void SetUp() override { SetLogSink(&sink_); }
  void TearDown() override { SetLogSink(nullptr); }
  Lines sink_;
};

}  // namespace

TEST_F(DbLog, ComErrorLineWithAndWithoutErrorInformation) {
  // A ComError with only a code logs empty SOURCE and Description fields.
  LogComError(ComError(platform::ado::kE_FAIL));
  LogComError(ComError(platform::ado::kDB_E_ERRORSINCOMMAND, "ODBC", "语法错误"));
  LogComError(ComError(platform::ado::kAdErrObjectClosed, "ADODB.Connection", "closed"));
  const std::vector<std::string> expected = {
      "1 数据库异常：CODE=-2147467259|MEANING=Unspecified error|SOURCE=|Description=",
      "1 数据库异常：CODE=-2147217900|MEANING=IDispatch error #3092|SOURCE=ODBC|Description=语法错误",
      "1 数据库异常：CODE=-2146824584|MEANING=Unknown error 0x800A0E78|SOURCE=ADODB.Connection|Description=closed",
  };
  EXPECT_EQ(sink_.lines, expected);
}

TEST_F(DbLog, AdoErrorsOfNoConnectionOrNoErrorsWriteNothing) {
  // Neither a null pointer nor a connection that was never opened logs anything.
  LogAdoErrors(nullptr);
  platform::ado::Connection never;
  LogAdoErrors(&never);
  EXPECT_TRUE(sink_.lines.empty());
}

TEST_F(DbLog, ReconnectWithoutADataSourceFailsWithBothLoggers) {
  ServiceDatabase svc;
  svc.ConnectionString = "DSN=kestrel_no_such_source;Uid=u;Pwd=secret-pw;";
  platform::ado::ConnectionPtr holder;
  // The holder starts empty and the DSN does not exist. The provider's error line comes first and
  // the COM error line last, and no line may contain the password.
  EXPECT_EQ(ReconnectDatabase(svc, holder), 0);
  ASSERT_GE(sink_.lines.size(), 2u);
  EXPECT_EQ(sink_.lines.front().rfind("1 数据库异常：ErrorNumber:", 0), 0u) << sink_.lines.front();
  EXPECT_EQ(sink_.lines.back().rfind("1 数据库异常：CODE=-2147467259|MEANING=Unspecified error|SOURCE=ODBC|", 0), 0u)
      << sink_.lines.back();
  for (const std::string& l : sink_.lines) EXPECT_EQ(l.find("secret-pw"), std::string::npos);
}
