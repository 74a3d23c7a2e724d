// e2e_sp_rate: the database's own rate for the relay's MT calls, made with
// plain ODBC (each procedure prepared once per connection, parameters bound
// once: what a competent program does), with no relay and none of its
// database layer in between, so the bar the relay is held to does not move
// with the layer's own cost. It works through the waiting rows of Submit:
//
//   --mode one  per connection: poll (as the MT thread does), then for each
//               row uspUpdateSubmitState and uspMoveSubmitToLog in turn;
//               --connections C runs C such threads on a connection each,
//               thread k polling the rows whose SubmitID % C is k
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
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../PlainOdbc.h"
#include "relay/settings/DerivedSettings.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::OdbcLink;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  std::string dsn, user, mode = "one";
  int batch = 1000;
  int connections = 1;
  long limit = 0;  // rows to handle; 0 = until Submit has no waiting row
};

void Usage() {
  std::fprintf(stderr,
               "usage: e2e_sp_rate --dsn DSN --user USER [--mode one|two] [--connections C] [--batch N] [--rows N]\n"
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
    else if (a == "--connections")
      o->connections = std::atoi(v);
    else if (a == "--rows")
      o->limit = std::atol(v);
    else
      return false;
  }
  return !o->dsn.empty() && (o->mode == "one" || o->mode == "two") && o->batch > 0 && o->connections > 0 &&
         (o->mode == "one" || o->connections == 1);
}

// The poll as the MT thread runs it (every column of the waiting rows), of
// this thread's part of the table.
std::string PollStatement(int batch, int part, int parts) {
  std::string sql = "SELECT * FROM Submit WHERE SubmitState = 0";
  if (parts > 1) sql += " AND SubmitID % " + std::to_string(parts) + " = " + std::to_string(part);
  return sql + " LIMIT " + std::to_string(batch);
}

// Written by one thread; summed once the threads have ended.
struct Timing {
  double poll = 0, update = 0, outcome = 0;
  long rows = 0, polls = 0, failures = 0;
  void Add(const Timing& t) {
    poll += t.poll;
    update += t.update;
    outcome += t.outcome;
    rows += t.rows;
    polls += t.polls;
    failures += t.failures;
  }
};

// One connection's share in mode one: both calls of each row on it.
void RunOne(OdbcLink& link, const Options& o, int part, Timing* t) {
  const std::string poll = PollStatement(o.batch, part, o.connections);
  const long limit = o.limit > 0 ? (o.limit + o.connections - 1 - part) / o.connections : 0;
  for (;;) {
    auto p0 = Clock::now();
    std::vector<int32_t> ids = link.Ids(poll);
    t->poll += Seconds(Clock::now() - p0);
    ++t->polls;
    if (ids.empty()) return;
    for (int32_t id : ids) {
      auto a = Clock::now();
      if (!link.Update(id)) ++t->failures;
      auto b = Clock::now();
      if (!link.Move(id)) ++t->failures;
      auto c = Clock::now();
      t->update += Seconds(b - a);
      t->outcome += Seconds(c - b);
      if (++t->rows >= limit && limit > 0) return;
    }
  }
}

// The relay's shape: marks on the query connection, outcomes on the MT
// connection, handed over through a queue as the gateway's answers are.
void RunTwo(OdbcLink& query, OdbcLink& mt, const Options& o, Timing* t) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int32_t> queue;
  bool done = false;
  Timing outcomeSide;  // the outcome thread's own, added after the join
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
      if (!mt.Move(id)) ++outcomeSide.failures;
      outcomeSide.outcome += Seconds(Clock::now() - a);
    }
  });
  const std::string poll = PollStatement(o.batch, 0, 1);
  bool stop = false;
  while (!stop) {
    auto p0 = Clock::now();
    std::vector<int32_t> ids = query.Ids(poll);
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
      if (!query.Update(id)) ++t->failures;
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
  t->outcome += outcomeSide.outcome;
  t->failures += outcomeSide.failures;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    Usage();
    return 2;
  }
  const char* pw = std::getenv("KESTREL_TEST_DB_PASSWORD");
  const std::string connect = relay::BuildConnectionString(o.dsn, o.user, pw ? pw : "");
  const int links = o.mode == "two" ? 2 : o.connections;
  std::vector<std::unique_ptr<OdbcLink>> db;
  for (int i = 0; i < links; ++i) {
    db.push_back(std::make_unique<OdbcLink>(connect));
    if (!db.back()->ok()) {
      std::fprintf(stderr, "e2e_sp_rate: cannot connect to %s\n", o.dsn.c_str());
      return 1;
    }
  }
  std::vector<Timing> parts(static_cast<size_t>(o.connections));
  auto start = Clock::now();
  if (o.mode == "two") {
    RunTwo(*db[0], *db[1], o, &parts[0]);
  } else {
    std::vector<std::thread> threads;
    for (int k = 0; k < o.connections; ++k)
      threads.emplace_back([&, k] { RunOne(*db[static_cast<size_t>(k)], o, k, &parts[static_cast<size_t>(k)]); });
    for (auto& th : threads) th.join();
  }
  const double wall = Seconds(Clock::now() - start);
  Timing t;
  for (const Timing& p : parts) t.Add(p);
  db.clear();
  const double rows = static_cast<double>(std::max(1L, t.rows));
  // Per-row times are each thread's own, averaged over all rows.
  std::printf("mode=%s connections=%d rows=%ld polls=%ld failures=%ld wall_s=%.3f rows_per_s=%.0f "
              "poll_us_per_row=%.1f update_us=%.1f outcome_us=%.1f\n",
              o.mode.c_str(), o.connections, t.rows, t.polls, t.failures, wall, t.rows / wall, t.poll * 1e6 / rows,
              t.update * 1e6 / rows, t.outcome * 1e6 / rows);
  return t.failures == 0 ? 0 : 1;
}
