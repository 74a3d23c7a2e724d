// ODBC statements of one connection (internal to the layer): the owning
// handle, the buffers its parameters are bound to, and the procedure calls
// kept prepared so that calling the same procedure again costs one round
// trip to the server instead of a prepare and an execute.
#pragma once
#include <sql.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace platform::ado {

// One SQLHSTMT, freed with the object. Must be gone before its connection
// is disconnected: the driver manager frees it there itself.
class StatementHandle {
 public:
  StatementHandle() = default;
  // Allocates a statement on dbc; empty when that fails.
  static StatementHandle Allocate(SQLHDBC dbc);
  ~StatementHandle() { Reset(); }
  StatementHandle(StatementHandle&& o) noexcept : h_(o.h_) { o.h_ = SQL_NULL_HSTMT; }
  StatementHandle& operator=(StatementHandle&& o) noexcept;
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;

  SQLHSTMT get() const { return h_; }
  explicit operator bool() const { return h_ != SQL_NULL_HSTMT; }
  void Reset();

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// What one bound parameter points at, and where and how it was bound last,
// so a kept statement is bound again only when that changes.
struct Binding {
  std::u16string text;
  std::string bytes;  // the UTF-8 form, on a connection that binds texts so
  SQLINTEGER number = 0;
  SQLLEN indicator = 0;
  const void* boundAt = nullptr;  // nullptr: not bound yet
  SQLULEN boundSize = 0;          // the declared size
  SQLLEN boundLength = 0;         // the buffer length
};

// A statement and the buffers bound to it; they live and go together.
struct BoundStatement {
  StatementHandle statement;
  std::deque<Binding> bindings;  // stable addresses
};

// Prepared statements of one open connection, keyed by their SQL text and
// parameter types. A statement is taken out for the whole of one execution
// and given back only after it has run cleanly with its cursor closed; one
// that failed is never given back, so a later call prepares afresh, and two
// commands of the same text never share a handle.
// Owned by its Connection and touched only under that connection's lock;
// emptied before the connection disconnects, so a reopened connection
// starts with none.
class StatementCache {
 public:
  // The most statements kept; the least recently used goes first.
  static constexpr size_t kCapacity = 16;

  // The statement kept under key, removed from the cache; null if none.
  std::unique_ptr<BoundStatement> Take(const std::string& key);
  // Keeps a statement that has just run cleanly.
  void Give(std::string key, std::unique_ptr<BoundStatement> statement);
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<BoundStatement> statement;
  };
  std::vector<Entry> entries_;  // least recently given first
};

}  // namespace platform::ado
