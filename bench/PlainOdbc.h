// One plain ODBC connection for the database benchmarks: what a competent
// program without the relay's layer does for the relay's MT calls. Each
// procedure is prepared once and its parameters bound once; a call only sets
// the values and runs SQLExecute. Handles are freed with the object.
#pragma once
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The Msg_Id a benchmark records for a row.
inline std::string MsgIdFor(int32_t id) { return std::to_string(900000000000ull + static_cast<uint64_t>(id)); }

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
  OdbcLink(const OdbcLink&) = delete;
  OdbcLink& operator=(const OdbcLink&) = delete;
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
  // The first column (SubmitID) of every row `sql` selects.
  std::vector<int32_t> Ids(const std::string& sql) {
    std::vector<int32_t> ids;
    SQLHSTMT s;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s);
    if (SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR*)sql.c_str(), SQL_NTS))) {
      SQLINTEGER id = 0;
      SQLLEN ind = 0;
      SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, &ind);
      while (SQL_SUCCEEDED(SQLFetch(s))) ids.push_back(id);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, s);
    return ids;
  }
  std::vector<int32_t> WaitingIds() { return Ids("SELECT SubmitID FROM Submit WHERE SubmitState = 0"); }

  // uspUpdateSubmitState(id, 0, 1): the mark of a row handed to the gateway.
  bool Update(int32_t id) {
    if (!update_ && !Prepare()) return false;
    id_ = id;
    return Run(update_);
  }
  // uspMoveSubmitToLog(id, MsgIdFor(id), 0): the outcome of a row.
  bool Move(int32_t id) {
    if (!move_ && !Prepare()) return false;
    id_ = id;
    std::snprintf(msgId_, sizeof msgId_, "%s", MsgIdFor(id).c_str());
    msgIdLen_ = SQL_NTS;
    return Run(move_);
  }
  // The two calls of one row, as the relay makes them.
  bool Row(int32_t id) { return Update(id) && Move(id); }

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

}  // namespace bench
