#include "platform/ado/StatementCache.h"

#include <sql.h>

#include <algorithm>

namespace platform::ado {

StatementHandle StatementHandle::Allocate(void* dbc) {
  StatementHandle s;
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(dbc), &h))) s.h_ = h;
  return s;
}

StatementHandle& StatementHandle::operator=(StatementHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

void StatementHandle::Reset() {
  if (h_) SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(h_));
  h_ = nullptr;
}

StatementHandle StatementCache::Take(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return {};
  StatementHandle s = std::move(it->statement);
  entries_.erase(it);
  return s;
}

void StatementCache::Give(std::string key, StatementHandle statement) {
  if (!statement) return;
  // A statement is out while it runs, so its key is not in the cache; one
  // given back by a second command of the same text replaces the first.
  StatementHandle older = Take(key);
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({std::move(key), std::move(statement)});
}

}  // namespace platform::ado
