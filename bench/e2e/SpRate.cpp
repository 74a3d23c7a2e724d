// e2e_sp_rate: the database's own rate for the relay's MT calls, measured
// with the relay's database layer (same ODBC driver, same parameter binding)
// and no relay in between. It works through the waiting rows of table Submit:
//
//   --mode one  one connection: poll (as the MT thread does), then for each
//               row uspUpdateSubmitState and uspMoveSubmitToLog in turn
//   --mode two  the relay's split: a poll-and-mark thread on one connection,
//               a thread recording the outcomes on a second one
//
// Prints one line of key=value figures. The password is read from the
// environment variable KESTREL_TEST_DB_PASSWORD, never from the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/ComError.h"
#include "platform/ado/Connection.h"
#include "platform/ado/Recordset.h"
#include "relay/db/DbCalls.h"
#include "relay/db/DbConnect.h"
#include "relay/db/DbFields.h"
#include "relay/log/Log.h"
#include "relay/settings/DerivedSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Errors and worse to standard error; the per-message lines stay off.
class ErrorSink : public relay::ILogSink {
 public:
  bool Enabled(int level) const override { return level <= relay::kLogError; }
  void Write(int level, std::string_view source, std::string_view text) override {
    if (level <= relay::kLogError)
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(source.size()), source.data(),
                   static_cast<int>(text.size()), text.data());
  }
};

struct Options {
  std::string dsn, user, mode = "one";
  int batch = 1000;
  long limit = 0;  // rows to handle; 0 = until Submit has no waiting row
};

void Usage() {
  std::fprintf(stderr,
               "usage: e2e_sp_rate --dsn DSN --user USER [--mode one|two] [--batch N] [--rows N]\n"
               "       (password from KESTREL_TEST_DB_PASSWORD)\n");
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--dsn")
      o->dsn = v;
    else if (a == "--user")
      o->user = v;
    else if (a == "--mode")
      o->mode = v;
    else if (a == "--batch")
      o->batch = std::atoi(v);
    else if (a == "--rows")
      o->limit = std::atol(v);
    else
      return false;
  }
  return !o->dsn.empty() && (o->mode == "one" || o->mode == "two") && o->batch > 0;
}

// One poll as the MT thread runs it: the waiting rows' SubmitIDs.
std::vector<int32_t> Poll(relay::ServiceDatabase& db, int batch) {
  std::string sql = "SELECT * FROM Submit WHERE SubmitState = 0 LIMIT " + std::to_string(batch);
  std::unique_ptr<platform::ado::Recordset> rs = db.DBConnectionQuery->Execute(sql);
  std::vector<int32_t> ids;
  if (!rs || rs->State() == platform::ado::adStateClosed) return ids;
  if (!rs->EndOfFile()) rs->MoveFirst();
  while (!rs->EndOfFile()) {
    int32_t id = 0;
    relay::GetFieldValue(*rs, "SubmitID", &id);
    ids.push_back(id);
    rs->MoveNext();
  }
  rs->Close();
  return ids;
}

struct Timing {
  double poll = 0, update = 0, outcome = 0;
  long rows = 0, polls = 0, failures = 0;
};

std::string MsgIdFor(int32_t id) { return std::to_string(900000000000ull + static_cast<uint64_t>(id)); }

void RunOne(relay::ServiceDatabase& db, const Options& o, Timing* t) {
  db.DBConnectionMT = db.DBConnectionQuery;  // both calls on the one connection
  db.MTConnectionFlag = 1;
  for (;;) {
    auto p0 = Clock::now();
    std::vector<int32_t> ids = Poll(db, o.batch);
    t->poll += Seconds(Clock::now() - p0);
    ++t->polls;
    if (ids.empty()) break;
    for (int32_t id : ids) {
      auto a = Clock::now();
      if (relay::UpdateSubmit(db, static_cast<uint32_t>(id), 0, 1) != 0) ++t->failures;
      auto b = Clock::now();
      if (relay::DelSubmit(db, static_cast<uint32_t>(id), MsgIdFor(id).c_str(), 0) != 1) ++t->failures;
      auto c = Clock::now();
      t->update += Seconds(b - a);
      t->outcome += Seconds(c - b);
      if (++t->rows >= o.limit && o.limit > 0) return;
    }
  }
}

// The relay's shape: marks on the query connection, outcomes on the MT
// connection, handed over through a queue as the gateway's answers are.
void RunTwo(relay::ServiceDatabase& db, const Options& o, Timing* t) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int32_t> queue;
  bool done = false;
  std::thread outcomes([&] {
    for (;;) {
      int32_t id;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        id = queue.front();
        queue.pop_front();
      }
      auto a = Clock::now();
      if (relay::DelSubmit(db, static_cast<uint32_t>(id), MsgIdFor(id).c_str(), 0) != 1) ++t->failures;
      t->outcome += Seconds(Clock::now() - a);
    }
  });
  bool stop = false;
  while (!stop) {
    auto p0 = Clock::now();
    std::vector<int32_t> ids = Poll(db, o.batch);
    t->poll += Seconds(Clock::now() - p0);
    ++t->polls;
    if (ids.empty()) break;
    for (int32_t id : ids) {
      {
        std::lock_guard<std::mutex> lock(m);
        queue.push_back(id);
      }
      cv.notify_one();
      auto a = Clock::now();
      if (relay::UpdateSubmit(db, static_cast<uint32_t>(id), 0, 1) != 0) ++t->failures;
      t->update += Seconds(Clock::now() - a);
      ++t->rows;
      if (o.limit > 0 && t->rows >= o.limit) {
        stop = true;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  outcomes.join();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage();
    return 2;
  }
  ErrorSink sink;
  relay::SetLogSink(&sink);
  const char* pw = std::getenv("KESTREL_TEST_DB_PASSWORD");
  relay::ServiceDatabase db;
  db.ConnectionString = relay::BuildConnectionString(o.dsn, o.user, pw ? pw : "");
  try {
    relay::OpenDatabaseConnection(db, db.DBConnectionQuery);
    db.QueryConnectionFlag = 1;
    if (o.mode == "two") {
      relay::OpenDatabaseConnection(db, db.DBConnectionMT);
      db.MTConnectionFlag = 1;
    }
  } catch (const platform::ado::ComError& e) {
    relay::LogAdoErrors(db.DBConnectionQuery.get());
    relay::LogComError(e);
    return 1;
  }
  Timing t;
  auto start = Clock::now();
  try {
    if (o.mode == "one")
      RunOne(db, o, &t);
    else
      RunTwo(db, o, &t);
  } catch (const platform::ado::ComError& e) {
    relay::LogComError(e);
    return 1;
  }
  const double wall = Seconds(Clock::now() - start);
  relay::CloseDatabaseConnections(db);
  const double rows = static_cast<double>(std::max(1L, t.rows));
  std::printf("mode=%s rows=%ld polls=%ld failures=%ld wall_s=%.3f rows_per_s=%.0f "
              "poll_us_per_row=%.1f update_us=%.1f outcome_us=%.1f\n",
              o.mode.c_str(), t.rows, t.polls, t.failures, wall, t.rows / wall, t.poll * 1e6 / rows,
              t.update * 1e6 / rows, t.outcome * 1e6 / rows);
  return t.failures == 0 ? 0 : 1;
}
