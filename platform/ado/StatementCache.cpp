#include "platform/ado/StatementCache.h"

#include <algorithm>

namespace platform::ado {

StatementHandle StatementHandle::Allocate(SQLHDBC dbc) {
  StatementHandle s;
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h))) s.h_ = h;
  return s;
}

StatementHandle& StatementHandle::operator=(StatementHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    h_ = o.h_;
    o.h_ = SQL_NULL_HSTMT;
  }
  return *this;
}

void StatementHandle::Reset() {
  if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  h_ = SQL_NULL_HSTMT;
}

std::unique_ptr<BoundStatement> StatementCache::Take(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<BoundStatement> s = std::move(it->statement);
  entries_.erase(it);
  return s;
}

void StatementCache::Give(std::string key, std::unique_ptr<BoundStatement> statement) {
  if (!statement || !statement->statement) return;
  // A statement is out while it runs, so its key is normally absent; one
  // already there (a second command of the same text) is replaced.
  Take(key);
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({std::move(key), std::move(statement)});
}

}  // namespace platform::ado
