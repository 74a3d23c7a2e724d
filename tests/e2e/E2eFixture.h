// The common set-up of the end-to-end tests: a folder per test, a scratch
// copy of the provider database, the test gateway and the relay service as
// real processes, and the checks every run ends with (an orderly stop, no
// sanitizer report).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/GatewayProcess.h"
#include "tests/e2e/PrivateMariaDb.h"
#include "tests/e2e/ProviderDb.h"
#include "tests/e2e/RelayProcess.h"
#include "tests/e2e/TestSupport.h"
#include "tests/mariadb/DbTestEnv.h"

namespace e2e {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A scratch database with the schema, and the test's connection to it;
  // a collation, when given, is its default (else the server's, as the
  // README makes it).
  void UseScratchDatabase(const std::string& collation = "");
  ProviderDb& Db() { return *db_; }
  // A database server of the test's own (mdb_), which the test may stop,
  // kill and start again; the test and the service both use its DSN.
  void UsePrivateServer();

  // Starts the gateway (asserting in the caller through the result).
  ::testing::AssertionResult StartGateway(const GatewayProcess::Options& options = {});
  // The relay's usual settings against the gateway and the scratch database.
  void ConfigureRelay(int smgVersion = 48);
  // Starts the relay and waits for the end of its first initialisation.
  ::testing::AssertionResult StartRelay();
  // Waits until the gateway has logged the relay in.
  ::testing::AssertionResult WaitLogin(size_t logins = 1);

  // The same service copy started again after a kill: its second start.
  ::testing::AssertionResult Restart();

  // SIGTERM; the stop is logged in order and the process ends in time with
  // exit code 0 and without a sanitizer report.
  ::testing::AssertionResult StopRelayInOrder(std::chrono::milliseconds limit = 30s);

  std::string Folder() const { return folder_->Path(); }

  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<kestrel_test::ScratchDatabase> scratch_;
  std::unique_ptr<ProviderDb> db_;
  std::unique_ptr<PrivateMariaDb> mdb_;
  GatewayProcess gateway_;
  std::unique_ptr<RelayProcess> relay_;
};

// The last `lines` lines of a text (a log), for failure messages.
std::string Tail(const std::string& text, size_t lines);

// No "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:" or
// "WARNING: ThreadSanitizer".
::testing::AssertionResult NoSanitizerReport(const std::string& stderrText);

// Milliseconds by the service's own clock from the log line that holds
// `from` to the one that holds `to` (over midnight too).
long LogMsBetween(const std::string& log, size_t from, size_t to);

}  // namespace e2e
