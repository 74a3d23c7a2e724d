// ODBC statement handles of one connection: the owning handle, and the
// procedure calls kept prepared so that calling the same procedure again
// costs one round trip to the server instead of a prepare and an execute.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace platform::ado {

// One SQLHSTMT, freed with the object. Must be gone (or Reset) before its
// connection is disconnected: the driver manager frees it there itself.
class StatementHandle {
 public:
  StatementHandle() = default;
  // Allocates a statement on dbc (an SQLHDBC); empty when that fails.
  static StatementHandle Allocate(void* dbc);
  ~StatementHandle() { Reset(); }
  StatementHandle(StatementHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  StatementHandle& operator=(StatementHandle&& o) noexcept;
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;

  void* get() const { return h_; }  // the SQLHSTMT
  explicit operator bool() const { return h_ != nullptr; }
  void Reset();

 private:
  void* h_ = nullptr;
};

// Prepared statements of one open connection, keyed by their SQL text and
// parameter types. A statement is taken out for the whole of one execution
// and given back only after it has run cleanly, its cursor closed and its
// parameters unbound; one that failed is never given back, so a later call
// prepares afresh. Two commands of the same text thus never share a handle.
// Owned by its Connection and touched only under that connection's lock;
// emptied before the connection disconnects, so a reopened connection
// starts with none.
class StatementCache {
 public:
  // The most statements kept; the least recently used goes first.
  static constexpr size_t kCapacity = 16;

  // The statement kept under key, removed from the cache; empty if none.
  StatementHandle Take(const std::string& key);
  // Keeps a statement that has just run cleanly.
  void Give(std::string key, StatementHandle statement);
  void Clear() { entries_.clear(); }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    StatementHandle statement;
  };
  std::vector<Entry> entries_;  // least recently given first
};

}  // namespace platform::ado
