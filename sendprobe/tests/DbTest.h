// Database test set-up of the send probe: a scratch database with the
// schema, its connection data, and reads of the stored Submit rows.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ado/ado.h"
#include "tests/mariadb/DbTestEnv.h"

namespace sendprobe_test {

class ProbeDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<kestrel_test::ScratchDatabase>();
    check_ = std::make_shared<platform::ado::Connection>();
    check_->Open(db_->ConnectionString());
  }

  const std::string& Dsn() const { return db_->Dsn(); }
  static const std::string& User() { return kestrel_test::DbTestEnvironment().user; }
  static const std::string& Password() { return kestrel_test::DbTestEnvironment().password; }

  std::unique_ptr<platform::ado::Recordset> Query(const std::string& sql) { return check_->Execute(sql); }
  long Scalar(const std::string& sql) { return Query(sql)->Fields().Item(0L).Value().lVal(); }
  long Rows() { return Scalar("SELECT COUNT(*) FROM Submit"); }

  std::unique_ptr<kestrel_test::ScratchDatabase> db_;
  platform::ado::ConnectionPtr check_;
};

}  // namespace sendprobe_test
