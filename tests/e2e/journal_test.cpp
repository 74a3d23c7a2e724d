// The journal's promises at their edges, counted with plain SQL and the test
// gateway's log: a folder that fills up while MOs arrive (nothing acknowledged
// is lost at a kill, what could not be journaled is left unanswered), a
// damaged or cut journal at the start (counted, kept aside, no "never sent"
// it cannot prove), a flood of MOs (memory bounded, each acknowledged MO stored
// once) and a journal that is a planted link or another user's file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "relay/journal/Journal.h"
#include "relay/status/ServiceStatusBlock.h"
#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/PrivateMariaDb.h"

namespace e2e {
namespace {

// The MOs the service answered with Result 0, by Msg_Id.
std::set<std::string> AcknowledgedMos(const GatewayProcess& gw) {
  std::set<std::string> acked, sent;
  for (const GwEvent& e : gw.Events("DELIVER_RESP"))
    if (e["result"] == "0") acked.insert(e["msgid"]);
  for (const GwEvent& e : gw.Events("MO_SENT"))
    if (acked.count(e["msgid"])) sent.insert(e["msgid"]);
  return sent;
}

// Each acknowledged MO stored exactly once; the counts for the message.
::testing::AssertionResult EachStoredOnce(ProviderDb& db, const std::set<std::string>& acked) {
  std::map<std::string, int> stored;
  for (const Row& r : db.Rows("SELECT MsgId FROM DeliverLog")) ++stored[r.begin()->second];
  int lost = 0, twice = 0;
  for (const std::string& id : acked) lost += stored.count(id) ? 0 : 1;
  for (const auto& [id, n] : stored) twice += n > 1;
  std::printf("[ e2e ] %zu MOs acknowledged, %zu stored, %d lost, %d twice\n", acked.size(), stored.size(), lost,
              twice);
  if (lost || twice) return ::testing::AssertionFailure() << lost << " acknowledged MOs lost, " << twice << " twice";
  return ::testing::AssertionSuccess();
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(e.path().string());
  }
  return out;
}

class E2eJournal : public E2eTest {
 protected:
  std::string JournalPath() const { return relay_->Folder() + "/mobrelay.journal"; }
  void SendMos(int count, const std::string& prefix, const std::string& text) {
    for (int n = 0; n < count; ++n) {
      char src[32];
      std::snprintf(src, sizeof src, "%s%06d", prefix.c_str(), n);
      gateway_.Command(std::string("mo ") + src + " 1065888 SVC 8 " + Hex(text + std::to_string(n)));
    }
  }
  // An MO sent last: once it is answered, every MO before it on the one link
  // has been read (answered or not).
  ::testing::AssertionResult Marker(const std::string& src) {
    gateway_.Command("mo " + src + " 1065888 SVC 0 " + Hex("marker"));
    GwEvent sent;
    if (!gateway_.WaitEvent("MO_SENT", [&](const GwEvent& e) { return e["src_terminal"] == src; }, &sent, kLongWait))
      return ::testing::AssertionFailure() << "the marker was not sent";
    const std::string id = sent["msgid"];
    if (!gateway_.WaitEvent(
            "DELIVER_RESP", [&](const GwEvent& e) { return e["msgid"] == id && e["result"] == "0"; }, nullptr,
            kLongWait))
      return ::testing::AssertionFailure() << "the marker was not acknowledged";
    return ::testing::AssertionSuccess();
  }
};

// A file-size limit for the processes started while it lives (posix_spawn
// hands it on), with SIGXFSZ ignored so that a write past it fails with
// EFBIG, as one on a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit r{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }  // SIGXFSZ stays ignored: harmless here
  // Lifts it for a process that was started under it.
  bool LiftFor(pid_t pid) const { return prlimit(pid, RLIMIT_FSIZE, &old_, nullptr) == 0; }

 private:
  rlimit old_{};
};

TEST_F(E2eJournal, AFullFolderLeavesUnjournaledMosUnansweredAndAKillLosesNoneAcknowledged) {
  auto mdb = std::make_unique<PrivateMariaDb>(Folder() + "/mariadb");
  std::string error;
  ASSERT_TRUE(mdb->Start(&error)) << error;
  setenv("ODBCINI", (Folder() + "/mariadb/odbc.ini").c_str(), 1);
  setenv("ODBCSYSINI", (Folder() + "/mariadb").c_str(), 1);
  relay_->AddEnv(mdb->OdbcIniEntry());
  relay_->AddEnv(mdb->OdbcSysIniEntry());
  db_ = std::make_unique<ProviderDb>(mdb->ConnectionString());
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetDatabase(mdb->Dsn(), mdb->User(), mdb->Password());
  relay_->SetNumber("LogLevel", 3);  // the log shares the folder: it must not fill it first
  // The executable is put in the folder before the limit, which would stop its copy.
  std::filesystem::copy_file(MOBRELAY_PATH, relay_->Folder() + "/mobrelay");
  {
    FileSizeLimit limit(128 * 1024);  // for the relay started now; this process gets its own back
    ASSERT_TRUE(StartRelay());
  }
  FileSizeLimit lifter(RLIM_INFINITY);
  ASSERT_TRUE(WaitLogin());
  EXPECT_EQ(relay_->Status(relay::kStatJournal), 1u);
  // The database goes away: every MO stays open in the journal, which fills
  // the folder's room.
  ASSERT_TRUE(mdb->Stop(&error)) << error;
  SendMos(500, "13720", "满 四进付 😀 ");
  ASSERT_TRUE(relay_->WaitLog("ERROR|Journal|write to", 1, kLongWait)) << "the folder never filled";
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatJournal) == 0; }, kLongWait))
      << "the status block does not show it";
  // Room again: the journal takes records again and says so.
  ASSERT_TRUE(lifter.LiftFor(relay_->Pid()));
  ASSERT_TRUE(Marker("13720999999"));
  EXPECT_TRUE(relay_->WaitLog("written again: events are journaled", 1, kLongWait));
  EXPECT_EQ(relay_->CountLog("ERROR|Journal|write to"), 1) << "logged once";
  const std::set<std::string> acked = AcknowledgedMos(gateway_);
  const size_t sent = gateway_.Count("MO_SENT");
  std::printf("[ e2e ] full folder: %zu MOs sent, %zu acknowledged\n", sent, acked.size());
  ASSERT_LT(acked.size(), sent) << "no MO was refused: the fault did not happen";
  ASSERT_GT(acked.size(), 1u);
  relay_->Kill();
  ASSERT_TRUE(mdb->Restart(&error)) << error;
  db_->Reopen();
  std::string again;
  ASSERT_TRUE(relay_->Start(&again)) << again;
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait));
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(DISTINCT MsgId) FROM DeliverLog") >= long(acked.size()); },
                        kLongWait, 500ms));
  EXPECT_TRUE(EachStoredOnce(Db(), acked));
  EXPECT_TRUE(StopRelayInOrder());
}

// The journal of a running service that can take no more (its file-size
// limit set to its open lines) while the database is away: the gateway's
// answer to a submit cannot replace the submit's record, so that record stays
// open, and a kill and a restart record the row once, as "answer lost".
TEST_F(E2eJournal, AnOutcomeTheFullJournalRefusesStaysOneOutcomeAfterARestart) {
  UsePrivateServer();
  GatewayProcess::Options noReports;
  noReports.report = false;  // the submit's record is all the journal holds
  ASSERT_TRUE(StartGateway(noReports));
  ConfigureRelay();
  relay_->SetDatabase(mdb_->Dsn(), mdb_->User(), mdb_->Password());
  std::filesystem::copy_file(MOBRELAY_PATH, relay_->Folder() + "/mobrelay");
  FileSizeLimit unlimited(RLIM_INFINITY);  // SIGXFSZ ignored for the relay: a write past its limit fails
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  gateway_.Command("hold on");
  ASSERT_TRUE(gateway_.WaitCount("HOLD", 1));
  const auto rows = AddBatch(Db(), 1, "13722");
  const long id = rows.begin()->first;
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 1, kLongWait));
  // Quiet once the row's mark (and its rewrite) are stored and closed: only
  // its submit is open.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string f = ReadFile(JournalPath());
        size_t marks = 0;
        for (size_t at = f.find("\nK "); at != std::string::npos; at = f.find("\nK ", at + 1), ++marks) {
          const std::string markId = f.substr(at + 3, f.find(' ', at + 3) - (at + 3));
          if (f.find("\nD " + markId + " ") == std::string::npos) return false;
        }
        return marks > 0;
      },
      kLongWait, 100ms))
      << ReadFile(JournalPath());
  std::string error;
  ASSERT_TRUE(mdb_->Stop(&error)) << error;
  // Room for the open lines alone: a compaction to them still fits, and
  // nothing more does.
  rlim_t openBytes = 0;
  {
    std::istringstream in(ReadFile(JournalPath()));
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 2, "K ") != 0 && line.compare(0, 2, "D ") != 0) openBytes += line.size() + 1;
  }
  const rlimit full{openBytes, RLIM_INFINITY};
  ASSERT_EQ(prlimit(relay_->Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  gateway_.Command("hold off");
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatResponseOK) == 1; }, kLongWait));
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatJournal) == 0; }, kLongWait))
      << "the journal took the outcome: the fault did not happen";
  relay_->Kill();
  ASSERT_TRUE(mdb_->Restart(&error)) << error;
  db_->Reopen();
  std::string again;
  ASSERT_TRUE(relay_->Start(&again)) << again;
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait));
  EXPECT_EQ(relay_->CountLog("0 outcomes, 0 marks; 1 submits unanswered recorded as 16007"), 1)
      << Tail(relay_->Log(), 5);
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") >= 1; }, kLongWait, 200ms));
  ASSERT_TRUE(WaitLogin(2));
  const std::vector<Row> log = Db().Rows("SELECT SubmitID, SubmitResult FROM SubmitLog");
  ASSERT_EQ(log.size(), 1u) << "one outcome for the row";
  EXPECT_EQ(std::atol(log[0].at("SubmitID").c_str()), id);
  EXPECT_EQ(log[0].at("SubmitResult"), "16007") << "its answer never reached the database";
  EXPECT_EQ(gateway_.Count("SUBMIT"), 1u) << "not sent again";
  EXPECT_TRUE(StopRelayInOrder());
}

// A journal left by a killed run: row 1 written whole (answer lost), row 2
// only handed over (never sent), row 3 handed over and its segment written,
// whose submit line is then damaged or cut away. Only an intact journal
// whose run ended cleanly (or in this boot) proves row 2 never sent; row 3
// then is unproven too.
struct StartCase {
  const char* name;
  // 0 none, 1 a flipped byte in row 3's submit line, 2 the file cut inside it,
  // 3 a power cut: written before this boot, its end and row 3's submit line
  // lost, so the file ends at a line end and looks whole
  int damage;
};

class E2eJournalAtStart : public E2eJournal, public ::testing::WithParamInterface<StartCase> {};

TEST_P(E2eJournalAtStart, IsCountedKeptAsideAndProvesOnlyWhatItHolds) {
  UseScratchDatabase();
  const auto rows = AddBatch(Db(), 3, "13977");
  std::vector<long> ids;
  for (const auto& [id, mobile] : rows) ids.push_back(id);
  const auto u = [](long id) { return static_cast<uint32_t>(id); };
  {
    relay::Journal j;
    if (GetParam().damage == 3) j.SetBootId("a boot before this one");
    ASSERT_TRUE(j.Open(JournalPath()));
    j.Append(relay::Journal::kMark, relay::MarkPayload(u(ids[0]), 8, 1) + "H");
    j.Append(relay::Journal::kSent, relay::SentPayload(u(ids[0])));
    j.Append(relay::Journal::kMark, relay::MarkPayload(u(ids[1]), 8, 1));
    j.Append(relay::Journal::kMark, relay::MarkPayload(u(ids[2]), 8, 1));
    j.Append(relay::Journal::kSent, relay::SentPayload(u(ids[2])));
  }
  std::string file = ReadFile(JournalPath());
  const size_t last = file.rfind("S ");
  ASSERT_NE(last, std::string::npos);
  if (GetParam().damage == 1) file[last + 4] ^= 0x01;
  if (GetParam().damage == 2) file.resize(last + 6);
  if (GetParam().damage == 3) {
    file.resize(file.rfind('\n', file.size() - 2) + 1);  // the clean end never reached the disk
    ASSERT_EQ(file.compare(last, 2, "S "), 0);
    file.resize(last);  // nor did the last submit line
  }
  WriteFile(JournalPath(), file);

  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(relay_->WaitLog("信息：Journal|replayed", 1, kLongWait));
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM SubmitLog") >= 3; }, kLongWait, 500ms));
  std::map<long, long> result;
  for (const Row& r : Db().Rows("SELECT SubmitID, SubmitResult FROM SubmitLog"))
    result[std::atol(r.at("SubmitID").c_str())] = std::atol(r.at("SubmitResult").c_str());
  EXPECT_EQ(result[ids[0]], 16007);
  EXPECT_EQ(result[ids[1]], GetParam().damage == 0 ? 16008 : 16007) << "never sent only where the journal proves it";
  if (GetParam().damage == 3) {
    EXPECT_EQ(CountOccurrences(relay_->Stderr(), "did not end cleanly, before the machine started again"), 1);
  }
  EXPECT_EQ(result[ids[2]], 16007);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), 3);
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0"), 0) << "no row handed over is polled again";
  const std::string summary = GetParam().damage == 0 || GetParam().damage == 3 ? "0 lines damaged, 0 cut short"
                              : GetParam().damage == 1 ? "1 lines damaged, 0 cut short"
                                                       : "0 lines damaged, 1 cut short";
  EXPECT_EQ(relay_->CountLog(summary), 1) << relay_->Log();
  const std::vector<std::string> aside = FilesStartingWith(relay_->Folder(), "mobrelay.journal.damaged-");
  if (GetParam().damage == 0 || GetParam().damage == 3) {
    EXPECT_TRUE(aside.empty());
  } else {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), file) << "kept as it was found";
    // Found as the journal opens, before the log file is: on standard error;
    // the replay's summary in the log names the kept file.
    EXPECT_EQ(CountOccurrences(relay_->Stderr(), "ERROR|Journal|"), 1) << "the damage at level 1";
    EXPECT_EQ(relay_->CountLog("the file as it was is kept as " + aside[0]), 1);
  }
  EXPECT_EQ(gateway_.Count("SUBMIT"), 0u);
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Ways, E2eJournalAtStart,
                         ::testing::Values(StartCase{"Intact", 0}, StartCase{"Damaged", 1}, StartCase{"Cut", 2},
                                           StartCase{"PowerCut", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eJournal, AFloodIsHeldAtTheBoundAndEachAcknowledgedMoStoredOnce) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetNumber("LogLevel", 3);
  relay_->SetNumber("WorkThreads", 8);
#if KESTREL_SANITIZED
  // Freed memory waits in the sanitizer's quarantine: keep that small, so the
  // figure is the relay's.
  relay_->AddEnv("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=8");
#endif
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const long idleKb = StatusKb(relay_->Pid(), "VmRSS");
  ASSERT_GT(idleKb, 0);
  constexpr int kFlood = 30000;
  SendMos(kFlood, "1373", "flood ");
  ASSERT_TRUE(Marker("13739999999"));
  ASSERT_TRUE(relay_->WaitLog("reading from the gateway paused", 1, kLongWait)) << "the bound was never reached";
  const std::set<std::string> acked = AcknowledgedMos(gateway_);
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(DISTINCT MsgId) FROM DeliverLog") >= long(acked.size()); },
                        std::chrono::minutes(10), 1000ms))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " of " << acked.size() << " stored";
  const long peakKb = StatusKb(relay_->Pid(), "VmHWM");
  // What the relay still holds once the flood is stored: a figure for the
  // benchmark page, not a bound.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long afterKb = StatusKb(relay_->Pid(), "VmRSS");
  std::printf("[ e2e ] flood of %d MOs: idle %ld KB, peak %ld KB (+%ld KB), 5 s after the last is stored %ld KB\n",
              kFlood, idleKb, peakKb, peakKb - idleKb, afterKb);
  EXPECT_EQ(acked.size(), size_t(kFlood + 1)) << "every MO of the flood is answered in the end";
  EXPECT_TRUE(EachStoredOnce(Db(), acked));
  // A generous bound: 64 MB above idle, more with the sanitizers' shadow memory.
  const long boundKb = (64 + (KESTREL_SANITIZED ? 128 : 0)) * 1024;
  EXPECT_LT(peakKb - idleKb, boundKb);
  EXPECT_TRUE(StopRelayInOrder(std::chrono::seconds(60)));
}

// A link planted at the journal's place, or a journal another user owns, is
// refused: a level-1 line and the start fails with exit code 1.
TEST_F(E2eJournal, ALinkOrAnotherUsersJournalStopsTheStart) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  const std::string target = Folder() + "/precious";
  WriteFile(target, "not the journal\n");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a symbolic link", [&] { std::filesystem::create_symlink(target, JournalPath()); }},
      {"another user's file",
       [&] {
         WriteFile(JournalPath(), "");
         ASSERT_EQ(::chmod(JournalPath().c_str(), 0600), 0);
         ASSERT_EQ(::chown(JournalPath().c_str(), 65534, 65534), 0);
       }},
      {"a file others may write",
       [&] {
         WriteFile(JournalPath(), "");
         ASSERT_EQ(::chmod(JournalPath().c_str(), 0666), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (::geteuid() != 0 && std::string(c.what) == "another user's file") continue;  // only root can give a file away
    SCOPED_TRACE(c.what);
    std::filesystem::remove(JournalPath());
    c.plant();
    std::string error;
    ASSERT_TRUE(relay_->Start(&error)) << error;
    int status = 0;
    ASSERT_TRUE(relay_->WaitExit(kLongWait, &status)) << "it started";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Before the log file is open: the line goes to standard error (the
    // service manager's log).
    EXPECT_EQ(CountOccurrences(relay_->Stderr(), "the service does not start without its journal"), ++n);
    EXPECT_EQ(ReadFile(target), "not the journal\n");
  }
  EXPECT_EQ(CountOccurrences(relay_->Stderr(), "is a symbolic link: it is not used"), 1);
  std::filesystem::remove(JournalPath());
}

}  // namespace
}  // namespace e2e
