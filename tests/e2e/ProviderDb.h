// The test's own view of the provider database: rows put in through the
// provider's procedure or plain SQL, results read back as UTF-8 texts.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/ado/ado.h"

namespace e2e {

using Row = std::map<std::string, std::string>;  // column name -> value as UTF-8 ("" for NULL)

class ProviderDb {
 public:
  explicit ProviderDb(std::string connectionString);

  // Opens again (after a database restart).
  void Reopen();
  void Exec(const std::string& sql);
  long Scalar(const std::string& sql);
  std::vector<Row> Rows(const std::string& sql);

  // uspAddSubmit with its seven texts; returns the new SubmitID.
  long AddSubmit(const std::string& mobile, const std::string& msgUtf8, const std::string& srcId = "",
                 const std::string& serviceId = "SVC", const std::string& feeType = "01",
                 const std::string& feeValue = "0", const std::string& linkId = "");

  // A text as an SQL string literal (the tests' own values only).
  static std::string Quote(const std::string& utf8);

 private:
  std::string connectionString_;
  platform::ado::ConnectionPtr conn_;
};

}  // namespace e2e
