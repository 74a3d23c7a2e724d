#include "platform/ado/Connection.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <deque>
#include <limits>
#include <type_traits>

#include "platform/ado/Command.h"
#include "platform/ado/Recordset.h"
#include "platform/ado/StatementCache.h"
#include "platform/gbk.h"

namespace platform::ado {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use 16-bit SQLWCHAR");

const char kSource[] = "ADODB.Connection";
const char kProviderSource[] = "ODBC";
constexpr SQLULEN kLoginTimeoutSeconds = 15;

SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Overwrites text that held a secret before its memory is given back.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
void Wipe(std::u16string& s) {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The process's one ODBC environment, made on first use and kept for the
// life of the process (connections may be closed during static teardown).
SQLHENV Environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  if (env == SQL_NULL_HENV)
    throw ComError(kE_FAIL, kProviderSource, "The ODBC driver manager could not set up its environment.");
  return env;
}

// Texts to blank out of diagnostics: the values of PWD= in a connection string.
std::vector<std::string> PasswordsIn(std::string_view cs) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < cs.size()) {
    size_t eq = cs.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(cs.substr(i, eq - i));
    while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    size_t end;
    std::string value;
    if (eq + 1 < cs.size() && cs[eq + 1] == '{') {
      end = cs.find('}', eq + 2);
      if (end == std::string_view::npos) end = cs.size();
      value.assign(cs.substr(eq + 2, end - eq - 2));
      end = cs.find(';', end);
    } else {
      end = cs.find(';', eq + 1);
      value.assign(cs.substr(eq + 1, (end == std::string_view::npos ? cs.size() : end) - eq - 1));
    }
    if (key == "PWD" || key == "PASSWORD") out.push_back(value);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

void Scrub(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < 3) continue;  // too short to tell from ordinary text
    size_t pos;
    while ((pos = text.find(s)) != std::string::npos) text.replace(pos, s.size(), "****");
  }
}

// A driver's text as UTF-8, any byte that is not replaced by U+FFFD.
std::string ValidUtf8(const std::string& bytes) {
  std::u16string w;
  if (TryUtf8ToUtf16(bytes, w)) return bytes;
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::vector<Error> Diagnostics(SQLSMALLINT type, SQLHANDLE h, bool wide,
                               const std::vector<std::string>& secrets = {}) {
  std::vector<Error> out;
  if (h == SQL_NULL_HANDLE) return out;
  for (SQLSMALLINT i = 1; i < 64; ++i) {
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::string text, state;
    if (wide) {
      SQLWCHAR st[6] = {};
      std::u16string msg(1024, u'\0');
      SQLRETURN rc = SQLGetDiagRecW(type, h, i, st, &native, W(msg), static_cast<SQLSMALLINT>(msg.size()), &len);
      if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
      if (len >= static_cast<SQLSMALLINT>(msg.size())) {
        msg.assign(static_cast<size_t>(len) + 1, u'\0');
        rc = SQLGetDiagRecW(type, h, i, st, &native, W(msg), static_cast<SQLSMALLINT>(msg.size()), &len);
        if (!SQL_SUCCEEDED(rc)) break;
      }
      msg.resize(std::min<size_t>(static_cast<size_t>(len), msg.size()));
      text = Utf16ToUtf8(msg);
      state = Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(st), 5));
    } else {
      SQLCHAR st[6] = {};
      std::string msg(2048, '\0');
      SQLRETURN rc = SQLGetDiagRec(type, h, i, st, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                                   static_cast<SQLSMALLINT>(msg.size()), &len);
      if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) break;
      if (len >= static_cast<SQLSMALLINT>(msg.size())) {
        msg.assign(static_cast<size_t>(len) + 1, '\0');
        rc = SQLGetDiagRec(type, h, i, st, &native, reinterpret_cast<SQLCHAR*>(msg.data()),
                           static_cast<SQLSMALLINT>(msg.size()), &len);
        if (!SQL_SUCCEEDED(rc)) break;
      }
      msg.resize(std::min<size_t>(static_cast<size_t>(len), msg.size()));
      text = ValidUtf8(msg);
      state.assign(reinterpret_cast<const char*>(st), 5);
    }
    Scrub(text, secrets);
    out.emplace_back(static_cast<long>(native), std::move(state), std::move(text), kProviderSource);
  }
  return out;
}

// Connection-level failures are E_FAIL, failures of a statement the provider
// could not run DB_E_ERRORSINCOMMAND.
HRESULT CodeFor(const std::vector<Error>& diags) {
  for (const Error& e : diags) {
    if (e.SQLState().rfind("08", 0) == 0) return kE_FAIL;
    if (e.Number() == 2006 || e.Number() == 2013) return kE_FAIL;  // server gone, connection lost
  }
  return kDB_E_ERRORSINCOMMAND;
}

std::string FirstText(const std::vector<Error>& diags, const char* fallback) {
  return diags.empty() ? std::string(fallback) : diags.front().Description();
}

// How texts travel. Debian 12's MariaDB Connector/ODBC miscounts UTF-16
// units whose low byte is 0xD8..0xDB (四 U+56DB, 进 U+8FDB, 付 U+4ED8 ...)
// both in bound parameters and in fetched columns, so with the MariaDB and
// MySQL drivers texts go as UTF-8 bytes (SQL_C_CHAR) on a utf8mb4 session,
// which that driver passes through untouched. Other drivers (SQL Server,
// Oracle) take and give UTF-16 (SQL_C_WCHAR), their native form for Unicode.
bool UsesUtf8Texts(SQLHDBC dbc) {
  char name[128] = {};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &len))) return false;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("mariadb") != std::string::npos || lower.find("mysql") != std::string::npos;
}

// True when the session's client, connection and result character sets are
// all utf8mb4 (a DSN may name another one).
bool SessionIsUtf8mb4(SQLHDBC dbc) {
  StatementHandle st = StatementHandle::Allocate(dbc);
  if (!st) return false;
  std::string q = "SELECT @@character_set_client, @@character_set_connection, @@character_set_results";
  if (!SQL_SUCCEEDED(SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(q.data()), static_cast<SQLINTEGER>(q.size()))))
    return false;
  if (!SQL_SUCCEEDED(SQLFetch(st.get()))) return false;
  for (SQLUSMALLINT c = 1; c <= 3; ++c) {
    char value[64] = {};
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(st.get(), c, SQL_C_CHAR, value, sizeof value, &ind))) return false;
    if (ind == SQL_NULL_DATA || std::strcmp(value, "utf8mb4") != 0) return false;
  }
  return true;
}

}  // namespace

Connection::Connection() : prepared_(std::make_unique<StatementCache>()) {}

Connection::~Connection() {
  std::lock_guard<std::mutex> g(mu_);
  if (dbc_) Disconnect();
}

void Connection::Disconnect() {
  // Statements first: the driver manager frees them with the connection.
  prepared_->Clear();
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  // A broken link cannot say goodbye; the handle goes all the same.
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  dbc_ = nullptr;
}

void Connection::Open(std::string_view connectionString, std::string_view userId, std::string_view password,
                      long /*options*/) {
  std::lock_guard<std::mutex> g(mu_);
  if (dbc_) throw ComError(kAdErrObjectOpen, kSource, "Operation is not allowed when the object is open.");
  errors_.clear();

  SQLHENV env = Environment();
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    errors_ = Diagnostics(SQL_HANDLE_ENV, env, false);
    throw ComError(kE_FAIL, kProviderSource, FirstText(errors_, "No ODBC connection handle could be allocated."));
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);

  std::string cs(connectionString);
  auto add = [&cs](const char* key, std::string_view value) {
    if (value.empty()) return;
    if (!cs.empty() && cs.back() != ';') cs += ';';
    cs += key;
    cs += '=';
    cs.append(value.data(), value.size());
    cs += ';';
  };
  add("UID", userId);
  add("PWD", password);
  std::vector<std::string> secrets = PasswordsIn(cs);
  if (!password.empty()) secrets.emplace_back(password);

  // Opened first through the 8-bit entry points: the MariaDB/MySQL driver
  // takes UTF-8 there untouched. A driver for another server is opened again
  // through the wide ones, which is how it takes Unicode.
  auto connect = [&](bool wide) {
    // The MariaDB driver's connect writes state it shares between
    // connections: one connect at a time in the process.
    static std::mutex connectMutex;
    std::lock_guard<std::mutex> serial(connectMutex);
    SQLRETURN r;
    if (wide) {
      std::u16string wcs = Utf8ToUtf16(cs);
      r = SQLDriverConnectW(dbc, nullptr, W(wcs), static_cast<SQLSMALLINT>(wcs.size()), nullptr, 0, nullptr,
                            SQL_DRIVER_NOPROMPT);
      Wipe(wcs);
    } else {
      std::string acs = cs;
      r = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(acs.data()), static_cast<SQLSMALLINT>(acs.size()),
                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
      Wipe(acs);
    }
    std::vector<Error> diags = Diagnostics(SQL_HANDLE_DBC, dbc, wide, secrets);
    if (!SQL_SUCCEEDED(r)) {
      errors_ = std::move(diags);
      throw ComError(kE_FAIL, kProviderSource, FirstText(errors_, "The data source refused the connection."));
    }
    return diags;
  };
  bool connected = false;
  try {
    std::vector<Error> diags = connect(false);
    connected = true;
    bool utf8 = UsesUtf8Texts(dbc);
    if (!utf8) {
      SQLDisconnect(dbc);
      connected = false;
      diags = connect(true);
      connected = true;
    } else if (!SessionIsUtf8mb4(dbc)) {
      // The data source names another character set: the last CHARSET of a
      // connection string wins, so open once more with utf8mb4 added.
      SQLDisconnect(dbc);
      connected = false;
      add("CHARSET", "utf8mb4");
      diags = connect(false);
      connected = true;
      if (!SessionIsUtf8mb4(dbc))
        throw ComError(kE_FAIL, kProviderSource, "The data source does not take texts in the utf8mb4 character set.");
    }
    errors_ = std::move(diags);  // warnings of a successful open
    utf8Texts_ = utf8;
  } catch (...) {
    Wipe(cs);
    for (std::string& s : secrets) Wipe(s);
    if (connected) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    throw;
  }
  Wipe(cs);
  for (std::string& s : secrets) Wipe(s);
  dbc_ = dbc;
}

bool Connection::TextsAsUtf8() const {
  std::lock_guard<std::mutex> g(mu_);
  return utf8Texts_;
}

void Connection::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!dbc_) throw ComError(kAdErrObjectClosed, kSource, "Operation is not allowed when the object is closed.");
  Disconnect();
}

long Connection::State() const {
  std::lock_guard<std::mutex> g(mu_);
  return dbc_ ? adStateOpen : adStateClosed;
}

long Connection::CursorLocation() const {
  std::lock_guard<std::mutex> g(mu_);
  return cursorLocation_;
}

void Connection::SetCursorLocation(long location) {
  if (location != adUseServer && location != adUseClient && location != adUseNone)
    throw ComError(kAdErrInvalidArgument, kSource,
                   "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one "
                   "another.");
  std::lock_guard<std::mutex> g(mu_);
  cursorLocation_ = location;
}

ErrorList Connection::Errors() const {
  std::lock_guard<std::mutex> g(mu_);
  return ErrorList(errors_);
}

std::unique_ptr<Recordset> Connection::Execute(std::string_view commandText, long* recordsAffected, long options) {
  if (options != adCmdText && options != adCmdUnspecified && options != adCmdUnknown)
    throw ComError(kAdErrInvalidArgument, kSource, "Only SQL text can be run on a connection.");
  return Run(std::string(commandText), {}, recordsAffected, kSource);
}

namespace {

// What ReadLong reports in rcOut when the driver's length disagrees with
// what it wrote.
constexpr SQLRETURN kBadLength = -32000;

// Reads one column of the current row in pieces until it is complete,
// appending it to `out`. Returns false for NULL. A text piece must end in a
// terminator exactly at the length the driver reports, and a UTF-16 length
// must be even: anything else would silently cut or pad the value. The
// first piece is small, as most cells are: the buffer is filled before each
// piece so that a terminator the driver did not write cannot be found.
bool ReadLong(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT ctype, size_t unit, std::string& out, SQLRETURN& rcOut) {
  char buf[8192];
  size_t piece = 512;
  const bool text = ctype != SQL_C_BINARY;
  for (;; piece = sizeof buf) {
    SQLLEN ind = 0;
    if (text) std::memset(buf, 0xFF, piece);
    SQLRETURN rc = SQLGetData(st, col, ctype, buf, static_cast<SQLLEN>(piece), &ind);
    rcOut = rc;
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) return true;
    if (ind == SQL_NULL_DATA) return false;
    // Room for data in this piece: text pieces end with a terminator.
    const size_t room = text ? piece - unit : piece;
    const bool more = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room);
    if (ind < 0 && !more) {
      rcOut = kBadLength;
      return true;
    }
    const size_t got = more ? room : static_cast<size_t>(ind);
    if (text) {
      bool terminated = got + unit <= piece;
      for (size_t i = 0; terminated && i < unit; ++i) terminated = buf[got + i] == 0;
      if (got % unit != 0 || !terminated) {
        rcOut = kBadLength;
        return true;
      }
    }
    out.append(buf, got);
    if (!more) {
      rcOut = SQL_SUCCESS;
      return true;
    }
  }
}

}  // namespace

std::unique_ptr<Recordset> Connection::Run(const std::string& sql,
                                           const std::vector<std::shared_ptr<Parameter>>& params,
                                           long* recordsAffected, const char* source, bool keepPrepared) {
  std::lock_guard<std::mutex> g(mu_);
  if (!dbc_) throw ComError(kAdErrObjectClosed, source, "Operation is not allowed when the object is closed.");
  SQLHDBC dbc = static_cast<SQLHDBC>(dbc_);
  errors_.clear();

  // Only calls with parameters are kept: a direct execution prepares those
  // on the server too (and closes them after), so a kept one runs the same,
  // without the prepare. The key holds the parameter types, as they shape
  // the binding.
  keepPrepared = keepPrepared && !params.empty();
  std::string key;
  std::unique_ptr<BoundStatement> call;
  if (keepPrepared) {
    key = sql;
    key += '\0';
    for (const auto& p : params) key += p->Type() == adBSTR ? 'T' : 'I';
    call = prepared_->Take(key);
  }
  const bool prepared = call != nullptr;
  if (!call) {
    call = std::make_unique<BoundStatement>();
    call->statement = StatementHandle::Allocate(dbc);
  }
  const StatementHandle& st = call->statement;
  if (!st) {
    errors_ = Diagnostics(SQL_HANDLE_DBC, dbc, !utf8Texts_);
    throw ComError(CodeFor(errors_), kProviderSource, FirstText(errors_, "No statement handle could be allocated."));
  }
  auto fail = [&](SQLSMALLINT type, SQLHANDLE h, const char* fallback) {
    errors_ = Diagnostics(type, h, !utf8Texts_);
    if (errors_.empty() && type == SQL_HANDLE_STMT) errors_ = Diagnostics(SQL_HANDLE_DBC, dbc, !utf8Texts_);
    throw ComError(CodeFor(errors_), kProviderSource, FirstText(errors_, fallback));
  };
  auto warn = [&](SQLRETURN rc) {
    if (rc == SQL_SUCCESS_WITH_INFO) {
      std::vector<Error> w = Diagnostics(SQL_HANDLE_STMT, st.get(), !utf8Texts_);
      errors_.insert(errors_.end(), w.begin(), w.end());
    }
  };

  if (keepPrepared && !prepared) {
    SQLRETURN rc;
    if (utf8Texts_) {
      std::string text = sql;
      rc = SQLPrepare(st.get(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
    } else {
      std::u16string text = Utf8ToUtf16(sql);
      rc = SQLPrepareW(st.get(), W(text), static_cast<SQLINTEGER>(text.size()));
    }
    if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, st.get(), "The command failed.");
    warn(rc);
  }

  // A kept statement is bound again only where a buffer moved, a declared
  // size changed or a value outgrew the length bound; its values are
  // rewritten in place.
  std::deque<Binding>& bindings = call->bindings;
  bindings.resize(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Parameter& p = *params[i];
    const Variant& v = p.Value();
    Binding& b = bindings[i];
    const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    SQLSMALLINT ctype, sqltype;
    SQLULEN declared = 0;
    void* at;
    SQLLEN length;
    if (p.Type() == adBSTR) {
      declared = p.Size() > 0 ? static_cast<SQLULEN>(p.Size()) : 0;
      if (utf8Texts_) {
        // An unpaired surrogate cannot be stored as UTF-8: it becomes U+FFFD.
        // Copied into the buffer it has, which then stays where it was bound.
        if (v.IsEmptyOrNull()) {
          b.bytes.clear();
        } else {
          const std::string utf8 = v.vt() == VT_BSTR ? Utf16ToUtf8(v.bstrVal()) : v.ToUtf8();
          b.bytes.assign(utf8.data(), utf8.size());
        }
        b.indicator = v.IsEmptyOrNull() ? SQL_NULL_DATA : static_cast<SQLLEN>(b.bytes.size());
        ctype = SQL_C_CHAR;
        sqltype = SQL_VARCHAR;
        at = b.bytes.data();
        length = static_cast<SQLLEN>(b.bytes.size());
      } else {
        if (v.IsEmptyOrNull()) {
          b.text.clear();
        } else if (v.vt() == VT_BSTR) {
          b.text.assign(v.bstrVal().data(), v.bstrVal().size());
        } else {
          const std::u16string utf16 = Utf8ToUtf16(v.ToUtf8());
          b.text.assign(utf16.data(), utf16.size());
        }
        b.indicator =
            v.IsEmptyOrNull() ? SQL_NULL_DATA : static_cast<SQLLEN>(b.text.size() * sizeof(char16_t));
        ctype = SQL_C_WCHAR;
        sqltype = SQL_WVARCHAR;
        at = b.text.data();
        length = static_cast<SQLLEN>(b.text.size() * sizeof(char16_t));
      }
    } else {
      b.number = v.IsEmptyOrNull() ? 0 : v.lVal();
      b.indicator = v.IsEmptyOrNull() ? SQL_NULL_DATA : 0;
      ctype = SQL_C_SLONG;
      sqltype = SQL_INTEGER;
      at = &b.number;
      length = 0;
    }
    // The buffer length a driver was given never falls short of the value.
    if (b.boundAt == at && b.boundSize == declared && b.boundLength >= length) continue;
    b.boundAt = nullptr;
    if (!SQL_SUCCEEDED(SQLBindParameter(st.get(), n, SQL_PARAM_INPUT, ctype, sqltype, declared, 0, at, length,
                                        &b.indicator)))
      fail(SQL_HANDLE_STMT, st.get(), "A parameter could not be bound.");
    b.boundAt = at;
    b.boundSize = declared;
    b.boundLength = length;
  }

  SQLRETURN rc;
  if (keepPrepared) {
    rc = SQLExecute(st.get());
  } else if (utf8Texts_) {
    std::string text = sql;
    rc = SQLExecDirect(st.get(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  } else {
    std::u16string text = Utf8ToUtf16(sql);
    rc = SQLExecDirectW(st.get(), W(text), static_cast<SQLINTEGER>(text.size()));
  }
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, st.get(), "The command failed.");
  warn(rc);

  std::unique_ptr<Recordset> result;
  bool haveCount = false;
  for (;;) {
    SQLSMALLINT cols = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st.get(), &cols))) fail(SQL_HANDLE_STMT, st.get(), "The result failed.");
    if (cols > 0 && !result) {
      std::vector<Recordset::Column> columns;
      std::vector<bool> unsignedCol;
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        std::string columnName;
        if (utf8Texts_) {
          std::string name(512, '\0');
          if (!SQL_SUCCEEDED(SQLDescribeCol(st.get(), c, reinterpret_cast<SQLCHAR*>(name.data()),
                                            static_cast<SQLSMALLINT>(name.size()), &nameLen, &type, &size, &digits,
                                            &nullable)))
            fail(SQL_HANDLE_STMT, st.get(), "The result's columns could not be described.");
          name.resize(std::min<size_t>(static_cast<size_t>(nameLen), name.size() - 1));
          columnName = ValidUtf8(name);
        } else {
          std::u16string name(256, u'\0');
          if (!SQL_SUCCEEDED(SQLDescribeColW(st.get(), c, W(name), static_cast<SQLSMALLINT>(name.size()), &nameLen,
                                             &type, &size, &digits, &nullable)))
            fail(SQL_HANDLE_STMT, st.get(), "The result's columns could not be described.");
          name.resize(std::min<size_t>(static_cast<size_t>(nameLen), name.size() - 1));
          columnName = Utf16ToUtf8(name);
        }
        SQLLEN isUnsigned = SQL_FALSE;
        SQLColAttribute(st.get(), c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned);
        columns.push_back({std::move(columnName), type});
        unsignedCol.push_back(isUnsigned == SQL_TRUE);
      }
      RowStore rows(columns.size());
      std::string utf8;  // one text cell at a time, its buffer kept
      for (;;) {
        rc = SQLFetch(st.get());
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, st.get(), "A row could not be read.");
        for (size_t c = 0; c < columns.size(); ++c) {
          const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(c + 1);
          const bool uns = unsignedCol[c];
          SQLLEN ind = 0;
          SQLRETURN grc = SQL_SUCCESS;
          // A fixed-size value, stored as an integer of kind vt or as a double.
          auto fixed = [&](SQLSMALLINT ctype, auto v, VarType vt) {
            grc = SQLGetData(st.get(), col, ctype, &v, sizeof v, &ind);
            if (!SQL_SUCCEEDED(grc)) fail(SQL_HANDLE_STMT, st.get(), "A value could not be read.");
            if (ind == SQL_NULL_DATA)
              rows.AddNull();
            else if constexpr (std::is_floating_point_v<decltype(v)>)
              rows.AddDouble(v);
            else
              rows.AddInt(vt, vt == VT_BOOL ? int64_t{v != 0} : static_cast<int64_t>(v));
          };
          // A value read in pieces, appended to out; false for NULL.
          auto read = [&](SQLSMALLINT ctype, size_t unit, std::string& out) {
            bool notNull = ReadLong(st.get(), col, ctype, unit, out, grc);
            if (grc == kBadLength) {
              errors_.clear();
              throw ComError(kDB_E_ERRORSINCOMMAND, kProviderSource,
                             "The driver reported a length for column " + columns[c].name +
                                 " that does not match the text it wrote.");
            }
            if (!SQL_SUCCEEDED(grc) && grc != SQL_NO_DATA) fail(SQL_HANDLE_STMT, st.get(), "A value could not be read.");
            return notNull;
          };
          // Straight into the store.
          auto pieces = [&](SQLSMALLINT ctype, size_t unit, VarType vt) {
            const size_t start = rows.Pending().size();
            const bool notNull = read(ctype, unit, rows.Pending());
            if (!notNull) rows.Pending().resize(start);
            rows.Seal(notNull ? vt : VT_NULL);
          };
          switch (columns[c].sqlType) {
            case SQL_BIT:
              fixed(SQL_C_BIT, static_cast<unsigned char>(0), VT_BOOL);
              break;
            case SQL_TINYINT:
              if (uns)
                fixed(SQL_C_UTINYINT, static_cast<unsigned char>(0), VT_UI1);
              else
                fixed(SQL_C_STINYINT, static_cast<signed char>(0), VT_I1);
              break;
            case SQL_SMALLINT:
              if (uns)
                fixed(SQL_C_USHORT, SQLUSMALLINT(0), VT_UI2);
              else
                fixed(SQL_C_SSHORT, SQLSMALLINT(0), VT_I2);
              break;
            case SQL_INTEGER:
              if (uns)
                fixed(SQL_C_ULONG, SQLUINTEGER(0), VT_UI4);
              else
                fixed(SQL_C_SLONG, SQLINTEGER(0), VT_I4);
              break;
            case SQL_BIGINT:
              if (uns)
                fixed(SQL_C_UBIGINT, SQLUBIGINT(0), VT_UI8);
              else
                fixed(SQL_C_SBIGINT, SQLBIGINT(0), VT_I8);
              break;
            case SQL_REAL:
            case SQL_FLOAT:
            case SQL_DOUBLE:
              fixed(SQL_C_DOUBLE, 0.0, VT_R8);
              break;
            case SQL_DECIMAL:
            case SQL_NUMERIC:
              pieces(SQL_C_CHAR, 1, VT_DECIMAL);
              break;
            case SQL_BINARY:
            case SQL_VARBINARY:
            case SQL_LONGVARBINARY:
              pieces(SQL_C_BINARY, 1, VT_ARRAY_UI1);
              break;
            default:  // text, dates, times and anything else: as text
              if (!utf8Texts_) {
                pieces(SQL_C_WCHAR, sizeof(SQLWCHAR), VT_BSTR);
                break;
              }
              utf8.clear();
              if (!read(SQL_C_CHAR, 1, utf8)) {
                rows.AddNull();
              } else if (!rows.AddUtf8(utf8)) {
                errors_.clear();
                throw ComError(kDB_E_ERRORSINCOMMAND, kProviderSource,
                               "Column " + columns[c].name + " holds text that is not valid UTF-8.");
              }
              break;
          }
        }
      }
      result = std::make_unique<Recordset>(std::move(columns), std::move(rows));
    } else if (cols == 0 && !haveCount) {
      SQLLEN n = -1;
      if (SQL_SUCCEEDED(SQLRowCount(st.get(), &n)) && recordsAffected)
        *recordsAffected = n > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max() : static_cast<long>(n);
      haveCount = true;
    }
    rc = SQLMoreResults(st.get());
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) fail(SQL_HANDLE_STMT, st.get(), "The command failed.");
    warn(rc);
  }
  if (!result) result = std::make_unique<Recordset>();
  // Kept only when it can run again as it is: no open cursor. Its
  // bindings point into the buffers that go with it.
  if (keepPrepared && SQL_SUCCEEDED(SQLFreeStmt(st.get(), SQL_CLOSE))) prepared_->Give(std::move(key), std::move(call));
  return result;
}

}  // namespace platform::ado
