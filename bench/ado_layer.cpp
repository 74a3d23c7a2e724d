// The relay's two calls per sent row (uspUpdateSubmitState, then
// uspMoveSubmitToLog) through its database layer, against the same calls
// made with plain ODBC (one prepared statement per procedure and
// connection), on one and on several connections, each working through its
// share of K waiting rows of table Submit. Besides rows/s it shows the CPU
// time the client's worker threads spent per row, which the load of a
// shared machine disturbs far less than the wall-clock rate.
//
// ado_layer --dsn DSN --user USER [--rows K] [--connections "1 4"]
// (password from KESTREL_TEST_DB_PASSWORD, never the command line)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "PlainOdbc.h"
#include "platform/ado/ComError.h"
#include "relay/db/DbCalls.h"
#include "relay/db/DbConnect.h"
#include "relay/db/ServiceDatabase.h"
#include "relay/log/Log.h"
#include "relay/settings/DerivedSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, in nanoseconds.
long long ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class QuietSink : public relay::ILogSink {
 public:
  bool Enabled(int level) const override { return level <= relay::kLogError; }
  void Write(int, std::string_view source, std::string_view text) override {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(source.size()), source.data(),
                 static_cast<int>(text.size()), text.data());
  }
};

using bench::MsgIdFor;
using bench::OdbcLink;

// Rows handled through the layer by one thread on a connection of its own.
long LayerShare(const std::string& connect, const std::vector<int32_t>& ids) {
  relay::ServiceDatabase db;
  db.ConnectionString = connect;
  try {
    relay::OpenDatabaseConnection(db, db.DBConnectionQuery);
  } catch (const platform::ado::ComError& e) {
    relay::LogComError(e);
    return -1;
  }
  db.QueryConnectionFlag = 1;
  db.DBConnectionMT = db.DBConnectionQuery;  // both calls on the one connection
  db.MTConnectionFlag = 1;
  long done = 0;
  for (int32_t id : ids)
    if (relay::UpdateSubmit(db, static_cast<uint32_t>(id), 0, 1) == 0 &&
        relay::DelSubmit(db, static_cast<uint32_t>(id), MsgIdFor(id).c_str(), 0) == 1)
      ++done;
  relay::CloseDatabaseConnections(db);
  return done;
}

long OdbcShare(const std::string& connect, const std::vector<int32_t>& ids) {
  OdbcLink link(connect);
  if (!link.ok()) return -1;
  long done = 0;
  for (int32_t id : ids)
    if (link.Row(id)) ++done;
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dsn, user;
  long rows = 5000;
  std::vector<int> counts{1, 4};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dsn") dsn = argv[i + 1];
    if (a == "--user") user = argv[i + 1];
    if (a == "--rows") rows = std::atol(argv[i + 1]);
    if (a == "--connections") {
      counts.clear();
      std::istringstream in(argv[i + 1]);
      for (int x; in >> x;) counts.push_back(x);
    }
  }
  if (dsn.empty() || rows <= 0) {
    std::fprintf(stderr, "usage: ado_layer --dsn DSN --user USER [--rows K] [--connections \"1 4\"]\n");
    return 2;
  }
  QuietSink sink;
  relay::SetLogSink(&sink);
  const char* pw = std::getenv("KESTREL_TEST_DB_PASSWORD");
  const std::string connect = relay::BuildConnectionString(dsn, user, pw ? pw : "");
  OdbcLink admin(connect);
  if (!admin.ok()) {
    std::fprintf(stderr, "cannot connect to %s\n", dsn.c_str());
    return 1;
  }
  std::printf("ado_layer: K = %ld rows, two procedure calls per row, cores %u\n", rows,
              std::thread::hardware_concurrency());
  std::printf("%-6s %5s %8s %7s %11s\n", "path", "conns", "rows/s", "ratio", "cpu-us/row");
  bool allOk = true;
  for (int c : counts) {
    double odbcRate = 0;
    for (bool layer : {false, true}) {
      admin.Exec("DELETE FROM Submit");
      admin.Exec("DELETE FROM SubmitLog");
      admin.Exec("INSERT INTO Submit (Mobile, Msg, SrcId, ServiceId, FeeType, FeeCode, LinkId) "
                 "SELECT CONCAT('138', LPAD(seq, 8, '0')), CONCAT('ado benchmark ', seq), '10660001', 'ADOBENCH', "
                 "'01', '0', '' FROM seq_1_to_" + std::to_string(rows));
      std::vector<int32_t> ids = admin.WaitingIds();
      std::vector<std::vector<int32_t>> shares(static_cast<size_t>(c));
      for (size_t i = 0; i < ids.size(); ++i) shares[i % shares.size()].push_back(ids[i]);
      std::atomic<long> done{0};
      std::atomic<long long> cpuNs{0};
      std::atomic<bool> failed{false};
      auto t0 = Clock::now();
      std::vector<std::thread> workers;
      for (auto& share : shares)
        workers.emplace_back([&, layer] {
          const long long cpu0 = ThreadCpuNs();
          long d = layer ? LayerShare(connect, share) : OdbcShare(connect, share);
          cpuNs += ThreadCpuNs() - cpu0;
          if (d < 0) failed = true;
          else done += d;
        });
      for (auto& t : workers) t.join();
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      const double rate = static_cast<double>(done.load()) / s;
      if (!layer) odbcRate = rate;
      const bool ok = !failed && done.load() == rows && static_cast<long>(ids.size()) == rows;
      allOk = allOk && ok;
      const double cpuUsPerRow = done.load() > 0 ? static_cast<double>(cpuNs.load()) / 1000.0 / done.load() : 0;
      std::printf("%-6s %5d %8.0f %6.2fx %11.1f%s\n", layer ? "layer" : "odbc", c, rate,
                  odbcRate > 0 ? rate / odbcRate : 0, cpuUsPerRow, ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
  }
  return allOk ? 0 : 1;
}
