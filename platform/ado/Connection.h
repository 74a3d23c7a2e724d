// A connection to an ODBC data source, opened with a connection string such
// as "DSN=%s;Uid=%s;Pwd=%s;". Owned through std::shared_ptr (the counted
// reference the callers hold); any thread may use it, one call at a time
// being serialised inside: every member below is touched only under mu_,
// the ODBC handles and the prepared statements included, and a prepared
// statement is out of the cache for the whole of the one call that runs
// it. (The relay's callers also keep each connection to one thread at a
// time, by their operation locks or by being its only user.) The
// connection string and the password are used for the open only: neither
// is kept, and neither appears in an error text.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/ComError.h"
#include "platform/ado/Constants.h"
#include "platform/ado/Error.h"
#include "platform/ado/Recordset.h"

namespace platform::ado {

class Parameter;
class StatementCache;

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // userId and password, when not empty, are added to the connection string
  // as UID and PWD. Raises ComError (E_FAIL with the driver's text) when the
  // data source refuses, and adErrObjectOpen when already open.
  void Open(std::string_view connectionString, std::string_view userId = {}, std::string_view password = {},
            long options = adConnectUnspecified);
  // Raises adErrObjectClosed when not open.
  void Close();
  long State() const;

  // True when texts travel as UTF-8 (the MariaDB/MySQL drivers, on a utf8mb4
  // session), false when as UTF-16; chosen at Open from the server the
  // driver reports.
  bool TextsAsUtf8() const;

  long CursorLocation() const;
  void SetCursorLocation(long location);

  // The diagnostics of the last operation that failed or warned.
  ErrorList Errors() const;

  // Runs SQL text and returns its first result set (closed when none).
  std::unique_ptr<Recordset> Execute(std::string_view commandText, long* recordsAffected = nullptr,
                                     long options = adCmdText);

 private:
  friend class Command;
  // keepPrepared: prepare sql once and keep the statement for later runs
  // of the same text and parameter types on this connection.
  std::unique_ptr<Recordset> Run(const std::string& sql, const std::vector<std::shared_ptr<Parameter>>& params,
                                 long* recordsAffected, const char* source, bool keepPrepared = false);
  // Frees the statements and the connection handle.
  void Disconnect();

  mutable std::mutex mu_;
  void* dbc_ = nullptr;  // SQLHDBC while open
  long cursorLocation_ = adUseServer;
  bool utf8Texts_ = false;
  std::vector<Error> errors_;
  std::unique_ptr<StatementCache> prepared_;  // procedure calls of this open connection
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace platform::ado
