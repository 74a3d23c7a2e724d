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
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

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

std::string MsgIdFor(int32_t id) { return std::to_string(900000000000ull + static_cast<uint64_t>(id)); }

// One plain ODBC connection; handles freed with it.
class OdbcLink {
 public:
  explicit OdbcLink(const std::string& connect) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    ok_ = SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, out, sizeof out, &outLen,
                                         SQL_DRIVER_NOPROMPT));
  }
  ~OdbcLink() {
    for (SQLHSTMT s : {update_, move_})
      if (s) SQLFreeHandle(SQL_HANDLE_STMT, s);
    if (ok_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool ok() const { return ok_; }

  bool Exec(const std::string& sql) {
    SQLHSTMT s;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s);
    bool r = SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)sql.c_str(), SQL_NTS));
    while (r && SQLMoreResults(s) == SQL_SUCCESS) {
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return r;
  }
  std::vector<int32_t> WaitingIds() {
    std::vector<int32_t> ids;
    SQLHSTMT s;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s);
    if (SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)"SELECT SubmitID FROM Submit WHERE SubmitState = 0", SQL_NTS))) {
      SQLINTEGER id = 0;
      SQLLEN ind = 0;
      SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, &ind);
      while (SQL_SUCCEEDED(SQLFetch(s))) ids.push_back(id);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return ids;
  }

  // The two calls of one row, as the relay makes them.
  bool Row(int32_t id) {
    if (!update_ && !Prepare()) return false;
    id_ = id;
    std::string msgId = MsgIdFor(id);
    std::snprintf(msgId_, sizeof msgId_, "%s", msgId.c_str());
    msgIdLen_ = SQL_NTS;
    return Run(update_) && Run(move_);
  }

 private:
  bool Prepare() {
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &update_);
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &move_);
    if (!SQL_SUCCEEDED(SQLPrepare(update_, (SQLCHAR*)"{CALL uspUpdateSubmitState(?, ?, ?)}", SQL_NTS)) ||
        !SQL_SUCCEEDED(SQLPrepare(move_, (SQLCHAR*)"{CALL uspMoveSubmitToLog(?, ?, ?)}", SQL_NTS)))
      return false;
    SQLBindParameter(update_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id_, 0, nullptr);
    SQLBindParameter(update_, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &zero_, 0, nullptr);
    SQLBindParameter(update_, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &one_, 0, nullptr);
    SQLBindParameter(move_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id_, 0, nullptr);
    SQLBindParameter(move_, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, msgId_, sizeof msgId_, &msgIdLen_);
    SQLBindParameter(move_, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &zero_, 0, nullptr);
    return true;
  }
  static bool Run(SQLHSTMT s) {
    bool r = SQL_SUCCEEDED(SQLExecute(s));
    while (r && SQLMoreResults(s) == SQL_SUCCESS) {
    }
    SQLFreeStmt(s, SQL_CLOSE);
    return r;
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT update_ = SQL_NULL_HSTMT, move_ = SQL_NULL_HSTMT;
  bool ok_ = false;
  SQLINTEGER id_ = 0, zero_ = 0, one_ = 1;
  char msgId_[21] = {};
  SQLLEN msgIdLen_ = SQL_NTS;
};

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
