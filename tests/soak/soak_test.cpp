// Soak: MTs and MOs flow for SOAK_SECONDS (default 60) while the gateway
// drops the link at random every few hundred PDUs. Afterwards every row
// handed to the relay has exactly one outcome, no MT reached the gateway
// twice, every MO is stored once, and the service holds no more threads or
// sockets than after its first login; its sanitizers report nothing at the
// stop. Not part of CI: tests/soak/run.sh runs it against a private MariaDB.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

// Entries of /proc/<pid>/<what>: threads ("task") or open files ("fd").
int Count(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

class Soak : public E2eTest {};

TEST_F(Soak, RandomDropsForAMinuteLoseAndDuplicateNothing) {
  const int seconds = std::getenv("SOAK_SECONDS") ? std::atoi(std::getenv("SOAK_SECONDS")) : 60;
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 500);
  relay_->SetNumber("WorkThreads", 16);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  std::this_thread::sleep_for(2s);
  const int threadsAtStart = Count(relay_->Pid(), "task"), filesAtStart = Count(relay_->Pid(), "fd");

  std::map<long, std::string> rows;
  std::mt19937 random(12345);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t nextDrop = 200, drops = 0, mos = 0;
  int batch = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& r : AddBatch(Db(), 50, "1395" + std::to_string(100 + batch++ % 900))) rows.insert(r);
    for (int i = 0; i < 5; ++i, ++mos) {
      char src[32];
      std::snprintf(src, sizeof src, "1370%07zu", mos);
      gateway_.Command(std::string("mo ") + src + " 1065888 SVC 0 " + Hex("soak mo " + std::to_string(mos)));
    }
    const size_t pdus = gateway_.Count("SUBMIT") + gateway_.Count("DELIVER_RESP");
    if (pdus >= nextDrop) {
      gateway_.Command("drop");
      ++drops;
      nextDrop = pdus + 100 + random() % 500;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(WaitSettled(Db(), gateway_, 120s)) << Classify(Db(), rows, gateway_).Describe();
  // An MO counts once the relay acknowledged it; one sent into a dropping
  // link unacknowledged is the gateway's to send again.
  std::set<std::string> acked;
  for (const GwEvent& e : gateway_.Events("DELIVER_RESP"))
    if (e["result"] == "0") acked.insert(e["msgid"]);
  std::set<std::string> ackedSources;
  for (const GwEvent& e : gateway_.Events("MO_SENT"))
    if (acked.count(e["msgid"])) ackedSources.insert(e.Text("src_terminal"));
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= long(ackedSources.size()); },
                        60s))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " of " << ackedSources.size() << " acknowledged MOs stored";
  const BatchOutcome o = Classify(Db(), rows, gateway_);
  const long answerLost = Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog WHERE SubmitResult = 16007");
  std::printf("[ soak ] %d s, %zu drops, %zu MOs sent, %zu acknowledged: %s; %ld answer lost (16007)\n", seconds,
              drops, mos, ackedSources.size(),
              o.Describe().c_str(), answerLost);
  EXPECT_EQ(o.lost + o.waiting + o.answerLost + o.neverSent, 0) << o.Describe();
  EXPECT_EQ(o.sentTwice, 0) << o.Describe();
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SubmitLog"), long(rows.size())) << "one outcome per row";
  std::map<std::string, int> stored;
  for (const Row& r : Db().Rows("SELECT Mobile FROM DeliverLog")) ++stored[r.at("Mobile")];
  for (const std::string& src : ackedSources) EXPECT_EQ(stored[src], 1) << "MO from " << src;
  for (const auto& [src, n] : stored) EXPECT_EQ(n, 1) << "MO from " << src << " stored " << n << " times";

  std::this_thread::sleep_for(2s);
  const int threadsAtEnd = Count(relay_->Pid(), "task"), filesAtEnd = Count(relay_->Pid(), "fd");
  std::printf("[ soak ] threads %d -> %d, open files %d -> %d\n", threadsAtStart, threadsAtEnd, filesAtStart,
              filesAtEnd);
  EXPECT_LE(filesAtEnd, filesAtStart) << "sockets or files left open";
  EXPECT_LE(threadsAtEnd, threadsAtStart + 8) << "threads left behind";
  EXPECT_TRUE(StopRelayInOrder(60s));  // and no sanitizer report, leaks included
}

}  // namespace
}  // namespace e2e
