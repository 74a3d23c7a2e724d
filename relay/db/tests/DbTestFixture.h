// Shared set-up of the database-layer tests: a scratch database, a service
// database state pointing at it, a private status block and a log sink that
// keeps every line.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ado/ado.h"
#include "relay/db/Database.h"
#include "relay/log/Log.h"
#include "relay/status/ServiceStatusBlock.h"
#include "tests/mariadb/DbTestEnv.h"

namespace relay_db_test {

class CaptureSink : public relay::ILogSink {
 public:
  // Levels up to maxLevel, 4 by default, count as enabled.
  bool Enabled(int level) const override { return level <= maxLevel; }
  // Only the level and the text are kept; the second argument is dropped.
  void Write(int level, std::string_view, std::string_view text) override {
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back({level, std::string(text)});
  }
  struct Line {
    int level;
    std::string text;
  };
  // Swapping under the lock hands back the lines since the previous Take and leaves the sink
  // empty, so each check sees only the lines that came after the last one.
  std::vector<Line> Take() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Line> out;
    out.swap(lines_);
    return out;
  }
  int maxLevel = 4;

 private:
  std::mutex m_;
  std::vector<Line> lines_;
};

class DbLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<kestrel_test::ScratchDatabase>();
    // The process id and the test name make the block name differ between tests and runs. The
    // Remove first clears a block left by an earlier run with the same name.
    blockName_ = "Global\\KESTREL_DB_TEST_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::SharedMemory::Remove(blockName_);
    ASSERT_EQ(block_.Create(blockName_), 0);
    ASSERT_EQ(reader_.Open(blockName_), 0);
    svc_.ConnectionString = db_->ConnectionString();
    svc_.StatusBlock = &block_;
    // check_ is a separate connection to the scratch database. The tests use it to inspect rows
    // and to kill the service's connections without going through them.
    check_ = std::make_shared<platform::ado::Connection>();
    check_->Open(db_->ConnectionString());
    relay::SetLogSink(&sink_);
  }
  void TearDown() override {
    // The sink is detached first, so no line reaches sink_, a member of the fixture, once the test
    // is over.
    relay::SetLogSink(nullptr);
    relay::CloseDatabaseConnections(svc_);
    reader_.Close();
    block_.Close();
    platform::SharedMemory::Remove(blockName_);
  }

  // Opens all four as the initialisation does.
  void OpenAll() {
    relay::OpenDatabaseConnection(svc_, svc_.DBConnectionQuery);
    // Each flag is set to 1 only after its open has returned, matching the flag's meaning of a
    // usable connection.
    svc_.QueryConnectionFlag = 1;
    relay::OpenDatabaseConnection(svc_, svc_.DBConnectionMT);
    svc_.MTConnectionFlag = 1;
    relay::OpenDatabaseConnection(svc_, svc_.DBConnectionMO);
    svc_.MOConnectionFlag = 1;
    relay::OpenDatabaseConnection(svc_, svc_.DBConnectionSR);
    svc_.SRConnectionFlag = 1;
    svc_.DatabaseOpenFlag = 1;
  }

  std::unique_ptr<platform::ado::Recordset> Query(const std::string& sql) { return check_->Execute(sql); }
  long Scalar(const std::string& sql) { return Query(sql)->Fields().Item(0L).Value().lVal(); }
  std::u16string Text(const std::string& sql) { return Query(sql)->Fields().Item(0L).Value().bstrVal(); }

  // Kills the server side of a connection, as a database restart would.
  void Kill(const platform::ado::ConnectionPtr& c) {
    // The id is asked of the connection itself, then the kill goes through check_, so the next use
    // of c finds its server side gone.
    const long id = c->Execute("SELECT CONNECTION_ID()")->Fields().Item(0L).Value().lVal();
    check_->Execute("KILL CONNECTION " + std::to_string(id));
  }

  // Adds a waiting Submit row and returns its SubmitID.
  long AddSubmitRow(const std::string& mobile = "13800138000") {
    Query("INSERT INTO Submit (Mobile, Msg) VALUES ('" + mobile + "', 'hi')");
    // The highest SubmitID is the new row's as long as nothing else inserts in between.
    return Scalar("SELECT MAX(SubmitID) FROM Submit");
  }

  static bool Has(const std::vector<CaptureSink::Line>& lines, int level, const std::string& text) {
    for (const auto& l : lines)
      if (l.level == level && l.text == text) return true;
    return false;
  }
  static int CountPrefix(const std::vector<CaptureSink::Line>& lines, int level, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines)
      if (l.level == level && l.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  std::unique_ptr<kestrel_test::ScratchDatabase> db_;
  std::string blockName_;
  relay::ServiceStatusBlock block_;
  relay::StatusBlockReader reader_;
  relay::ServiceDatabase svc_;
  platform::ado::ConnectionPtr check_;
  CaptureSink sink_;
};

}  // namespace relay_db_test
