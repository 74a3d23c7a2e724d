/*
 * A thin wrapper over an ADO-style connection to the provider database. It runs plain SQL, reads
 * rows back as UTF-8 maps, and calls uspAddSubmit with parameters built from UTF-8 text. Reopen
 * replaces the connection, so every later call uses the new one.
 */
#include "tests/e2e/ProviderDb.h"

#include "platform/gbk.h"

namespace e2e {

using platform::ado::Variant;

// The connection opens in the constructor, so a bad connection string fails right here.
ProviderDb::ProviderDb(std::string connectionString) : connectionString_(std::move(connectionString)) { Reopen(); }

void ProviderDb::Reopen() {
  conn_ = std::make_shared<platform::ado::Connection>();
  conn_->Open(connectionString_);
  // Uses a client-side cursor.
  conn_->SetCursorLocation(platform::ado::adUseClient);
}

void ProviderDb::Exec(const std::string& sql) { conn_->Execute(sql); }

long ProviderDb::Scalar(const std::string& sql) {
  auto rs = conn_->Execute(sql);
  // An empty result, or no result at all, gives 0. Otherwise the first column of the first row is
  // read as a 64-bit integer and narrowed to long.
  if (!rs || rs->EndOfFile()) return 0;
  return static_cast<long>(rs->Fields().Item(0L).Value().llVal());
}

std::vector<Row> ProviderDb::Rows(const std::string& sql) {
  std::vector<Row> out;
  auto rs = conn_->Execute(sql);
  // A statement that returns no result set gives a closed recordset and yields no rows.
  if (!rs || rs->State() == platform::ado::adStateClosed) return out;
  for (; !rs->EndOfFile(); rs->MoveNext()) {
    Row row;
    auto fields = rs->Fields();
    for (long i = 0; i < fields.Count(); ++i) row[fields.Item(i).Name()] = fields.Item(i).Value().ToUtf8();
    out.push_back(std::move(row));
  }
  return out;
}

long ProviderDb::AddSubmit(const std::string& mobile, const std::string& msgUtf8, const std::string& srcId,
                           const std::string& serviceId, const std::string& feeType, const std::string& feeValue,
                           const std::string& linkId) {
  platform::ado::Command cmd;
  cmd.SetActiveConnection(conn_);
  cmd.SetCommandText("uspAddSubmit");
  cmd.SetCommandType(platform::ado::adCmdStoredProc);
  // The parameters are appended in this fixed order, which must match the order of the procedure's
  // parameters.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"Mobile", mobile},
                                    {"Msg", msgUtf8},
                                    {"SrcId", srcId},
                                    {"ServiceId", serviceId},
                                    {"FeeType", feeType},
                                    {"FeeValue", feeValue},
                                    {"LinkId", linkId}}) {
    std::u16string text = platform::Utf8ToUtf16(value);
    // Each value is sent as UTF-16 text, with the declared size set to the value's length in GBK
    // bytes.
    cmd.Parameters().Append(cmd.CreateParameter(name, platform::ado::adBSTR, platform::ado::adParamInput,
                                                static_cast<long>(platform::Utf8ToGbk(value).size()),
                                                Variant::FromString(text)));
  }
  cmd.Execute();
  // LAST_INSERT_ID is read on the same connection, so it gives the id from this call.
  return Scalar("SELECT LAST_INSERT_ID()");
}

std::string ProviderDb::Quote(const std::string& utf8) {
  std::string out = "'";
  for (char c : utf8) {
    if (c == '\'' || c == '\\') out += c == '\'' ? '\'' : '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace e2e
