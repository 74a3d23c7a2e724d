/*
 * Sets up and tears down each end-to-end test. SetUp makes a folder named after the test and an
 * unstarted relay; the Use* helpers attach a database and the Start/Wait helpers return
 * AssertionResults for the caller to assert. TearDown stops the relay, then the gateway, keeps the
 * files of failed runs, then frees the members with the private server before the folder. Tail,
 * LogMsBetween and NoSanitizerReport read logs and stderr for these checks.
 */
#include "tests/e2e/E2eFixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace e2e {

// Walks back lines+1 newlines from the end. For "a\nb\nc\n" with 2 lines it stops at the first
// newline and returns "b\nc\n". A shorter text is returned whole.
std::string Tail(const std::string& text, size_t lines) {
  if (text.empty()) return text;
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

namespace {

// Milliseconds of the day of the log line that holds `pos`
// ("yyyy/MM/dd hh:mm:ss.uuu" and a tab start every line); -1 when unreadable.
long LineTimeMs(const std::string& log, size_t pos) {
  // With no earlier newline, rfind gives npos, and npos+1 wraps to offset 0.
  const size_t start = pos == 0 ? 0 : log.rfind('\n', pos - 1) + 1;
  int h = 0, m = 0, sec = 0, ms = 0;
  // Offset 11 skips "yyyy/MM/dd " to the time, so only the time of day is read.
  if (std::sscanf(log.c_str() + start + 11, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4) return -1;
  // For example, 01:02:03.004 gives ((60+2)*60+3)*1000+4 = 3723004.
  return ((h * 60L + m) * 60L + sec) * 1000L + ms;
}

}  // namespace

long LogMsBetween(const std::string& log, size_t from, size_t to) {
  long ms = LineTimeMs(log, to) - LineTimeMs(log, from);
  // A negative difference means the span crossed midnight. From 23:59:59.000 to 00:00:01.000 gives
  // -86398000 + 86400000 = 2000.
  return ms < 0 ? ms + 24L * 3600 * 1000 : ms;
}

::testing::AssertionResult NoSanitizerReport(const std::string& stderrText) {
  for (const char* mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
    if (stderrText.find(mark) != std::string::npos)
      return ::testing::AssertionFailure() << "sanitizer report:\n" << Tail(stderrText, 80);
  return ::testing::AssertionSuccess();
}

void E2eTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Slashes from parameterised test names are replaced so the name stays one path component.
  std::string name = std::string("kestrel-e2e-") + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  folder_ = std::make_unique<TempFolder>(name);
  relay_ = std::make_unique<RelayProcess>(folder_->Path());
}

void E2eTest::TearDown() {
  // KESTREL_E2E_KEEP=1 keeps the files of passing tests too.
  const char* keep = std::getenv("KESTREL_E2E_KEEP");
  // Files are kept for a failed test, or when KESTREL_E2E_KEEP is non-empty and does not start
  // with '0'.
  const bool failed = HasFailure() || (keep && *keep && *keep != '0');
  // The relay is stopped before the gateway it is connected to.
  if (relay_ && relay_->Running()) relay_->Stop(kWait);
  gateway_.Stop();
  if (failed && folder_) {
    folder_->Keep();
    std::fprintf(stderr, "[ e2e ] files kept in %s\n[ e2e ] end of mobrelay.log:\n%s\n", folder_->Path().c_str(),
                 relay_ ? Tail(relay_->Log(), 60).c_str() : "");
  }
  relay_.reset();
  db_.reset();
  mdb_.reset();  // its server stops before the folder goes
  scratch_.reset();
}

void E2eTest::UsePrivateServer() {
  mdb_ = std::make_unique<PrivateMariaDb>(Folder() + "/mariadb");
  std::string error;
  ASSERT_TRUE(mdb_->Start(&error)) << error;
  // This test process reads these for its own ODBC connections; the relay gets the same entries
  // through AddEnv.
  setenv("ODBCINI", (Folder() + "/mariadb/odbc.ini").c_str(), 1);
  setenv("ODBCSYSINI", (Folder() + "/mariadb").c_str(), 1);
  relay_->AddEnv(mdb_->OdbcIniEntry());
  relay_->AddEnv(mdb_->OdbcSysIniEntry());
  db_ = std::make_unique<ProviderDb>(mdb_->ConnectionString());
}

void E2eTest::UseScratchDatabase(const std::string& collation) {
  scratch_ = std::make_unique<kestrel_test::ScratchDatabase>(collation);
  db_ = std::make_unique<ProviderDb>(scratch_->ConnectionString());
}

::testing::AssertionResult E2eTest::StartGateway(const GatewayProcess::Options& options) {
  std::string error;
  if (!gateway_.Start(options, folder_->Path(), &error)) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

// Needs the gateway already started, for its port. The database is set only when a scratch
// database is in use.
void E2eTest::ConfigureRelay(int smgVersion) {
  relay_->SetDefaults(gateway_.Port(), smgVersion);
  if (scratch_) {
    const kestrel_test::DbTestSettings& s = kestrel_test::DbTestEnvironment();
    relay_->SetDatabase(scratch_->Dsn(), s.user, s.password);
  }
}

::testing::AssertionResult E2eTest::StartRelay() {
  std::string error;
  if (!relay_->Start(&error)) return ::testing::AssertionFailure() << error;
  if (!relay_->WaitStarted())
    return ::testing::AssertionFailure() << "mobrelay did not finish its start; log:\n"
                                         << Tail(relay_->Log(), 40) << "\nstderr:\n" << Tail(relay_->Stderr(), 40);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult E2eTest::WaitLogin(size_t logins) {
  // Only LOGIN events with status "0" count; rejected logins do not.
  if (gateway_.WaitEvents("LOGIN", [&](const std::vector<GwEvent>& of) {
        size_t ok = 0;
        for (const GwEvent& e : of) ok += e["status"] == "0";
        return ok >= logins;
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no accepted login at the gateway:\n" << gateway_.Transcript();
}

::testing::AssertionResult E2eTest::Restart() {
  std::string error;
  if (!relay_->Start(&error)) return ::testing::AssertionFailure() << error;
  // Waits for the start line to appear a second time in the same log.
  if (!relay_->WaitLog("Service mobrelay Started", 2, kLongWait))
    return ::testing::AssertionFailure() << "the second start did not finish";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult E2eTest::StopRelayInOrder(std::chrono::milliseconds limit) {
  // Timed from before Stop, so the limit and the 4000 ms check cover the whole stop after SIGTERM.
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  if (!relay_->Stop(limit, &status))
    return ::testing::AssertionFailure() << "mobrelay did not end within " << limit.count() << " ms of SIGTERM";
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "mobrelay ended with " << DescribeWaitStatus(status) << "\nstderr:\n"
                                         << Tail(relay_->Stderr(), 60);
  const std::string log = relay_->Log();
  // The last stop line, so the stop of an earlier run before a Restart is not used.
  const size_t stopping = log.rfind("信息：网关服务停止中...");
  if (stopping == std::string::npos) return ::testing::AssertionFailure() << "no stop line in the log";
  // Release of the client, then the service's own last line.
  const size_t release = log.find("MyCMPPClient::Release() clear submitlist=", stopping);
  const size_t stopped = log.find("Service mobrelay stopped", stopping);
  if (release == std::string::npos || stopped == std::string::npos || release > stopped)
    return ::testing::AssertionFailure() << "stop lines out of order:\n" << log.substr(stopping);
  // The client is released only after the 4 s settle (by the service's own clock).
  const long settle = LogMsBetween(log, stopping, release);
  // It fails if the release came less than 3990 ms after the stop line by the log's clock, or the
  // process ended in under 4000 ms by the test's clock.
  if (settle < 3990 || took < std::chrono::milliseconds(4000))
    return ::testing::AssertionFailure() << "the client was released " << settle << " ms after the stop began; the "
                                         << "process ended after " << took.count() << " ms";
  for (const char* secret : {kAdminPassword, kGatewaySecret})
    if (log.find(secret) != std::string::npos)
      return ::testing::AssertionFailure() << "a password is in the log: " << secret;
  return NoSanitizerReport(relay_->Stderr());
}

}  // namespace e2e
