// One provider diagnostic of a connection and the collection that holds the
// diagnostics of the connection's last failed (or warned) operation.
#pragma once
#include <string>
#include <vector>

namespace platform::ado {

class Error {
 public:
  Error(long number, std::string sqlState, std::string description, std::string source)
      : number_(number), sqlState_(std::move(sqlState)), description_(std::move(description)), source_(std::move(source)) {}

  // The driver's native error number.
  long Number() const { return number_; }
  long NativeError() const { return number_; }
  const std::string& SQLState() const { return sqlState_; }
  // The driver's message text, UTF-8.
  const std::string& Description() const { return description_; }
  const std::string& Source() const { return source_; }

 private:
  long number_;
  std::string sqlState_;
  std::string description_;
  std::string source_;
};

class ErrorList {
 public:
  ErrorList() = default;
  explicit ErrorList(std::vector<Error> items) : items_(std::move(items)) {}

  long Count() const { return static_cast<long>(items_.size()); }
  // index 0 ... Count() - 1; out of range raises ComError (adErrItemNotFound).
  const Error& Item(long index) const;

 private:
  std::vector<Error> items_;
};

}  // namespace platform::ado
