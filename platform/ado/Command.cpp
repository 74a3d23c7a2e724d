/*
 * Checks parameters and commands, then passes the finished SQL to Connection::Run. CreateParameter
 * admits only input text or integer parameters, and ParameterList keeps them in order. Execute
 * checks the connection, the command text and every parameter value before it builds the
 * statement. A stored procedure becomes a {call} escape with one marker per parameter and is
 * flagged so that Run keeps it prepared.
 */
#include "platform/ado/Command.h"

#include "platform/ado/ComError.h"
#include "platform/ado/Connection.h"
#include "platform/ado/Recordset.h"
#include "platform/gbk.h"

namespace platform::ado {
namespace {

const char kSource[] = "ADODB.Command";
const char kWrongArguments[] =
    "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one another.";

// A procedure name goes into the call text, so it must be a plain (possibly
// qualified) identifier: nothing in it can change the statement.
bool ValidProcedureName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  // Dots split the name into parts, and each part must be non-empty: "dbo.p1" passes, while ".p",
  // "a..b" and "p." fail. A part may start with a digit, since only a dot resets expectStart.
  bool expectStart = true;
  for (unsigned char c : name) {
    if (c == '.') {
      if (expectStart) return false;
      expectStart = true;
      continue;
    }
    // Bytes from 0x80 up count as letters, so a multibyte UTF-8 name passes byte by byte.
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || digit || c == '$' || c == '#' || c == '@')) return false;
    expectStart = false;
  }
  return !expectStart;
}

// The number of UTF-16 units a parameter value sends.
size_t TextUnits(const Variant& v) {
  if (v.IsEmptyOrNull()) return 0;
  if (v.vt() == VT_BSTR) return v.bstrVal().size();
  // The count is in UTF-16 units even when the connection sends UTF-8: "中a" is 2 units although it
  // is 4 bytes.
  return Utf8ToUtf16(v.ToUtf8()).size();
}

bool IntegerConvertible(const Variant& v) {
  switch (v.vt()) {
    // Empty and null pass, since they are bound as SQL NULL.
    case VT_EMPTY:
    case VT_NULL:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

void ParameterList::Append(ParameterPtr p) {
  if (!p) throw ComError(kAdErrInvalidArgument, "ADODB.Parameters", kWrongArguments);
  items_.push_back(std::move(p));
}

Parameter& ParameterList::Item(long index) const {
  if (index < 0 || index >= Count())
    throw ComError(kAdErrItemNotFound, "ADODB.Parameters",
                   "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return *items_[static_cast<size_t>(index)];
}

ParameterPtr Command::CreateParameter(std::string name, long type, long direction, long size, Variant value) {
  if (type != adBSTR && type != adInteger)
    throw ComError(kAdErrInvalidArgument, kSource, "Only adBSTR and adInteger parameters are supported.");
  // adParamUnknown is accepted and stored as adParamInput.
  if (direction != adParamInput && direction != adParamUnknown)
    throw ComError(kAdErrInvalidArgument, kSource, "Only input parameters are supported.");
  // Size 0 is allowed, but Execute then accepts only an empty or null text value, because anything
  // longer exceeds it.
  if (size < 0) throw ComError(kAdErrInvalidArgument, kSource, kWrongArguments);
  return std::make_shared<Parameter>(std::move(name), type, adParamInput, size, std::move(value));
}

std::unique_ptr<Recordset> Command::Execute(long* recordsAffected, const Variant* parameters, long options) {
  if (parameters) throw ComError(kAdErrInvalidArgument, kSource, "Parameter arrays are not supported.");
  if (!connection_)
    throw ComError(kAdErrInvalidConnection, kSource,
                   "The connection cannot be used to perform this operation. It is either closed or invalid in this "
                   "context.");
  if (text_.empty())
    throw ComError(static_cast<HRESULT>(0x80040E0C), kSource, "Command text was not set for the command object.");

  // Every parameter is checked before any SQL is built, so a bad value fails without the
  // connection being used.
  for (const ParameterPtr& p : params_.Items()) {
    if (p->Type() == adBSTR && TextUnits(p->Value()) > static_cast<size_t>(p->Size()))
      throw ComError(kAdErrInvalidArgument, kSource,
                     "Parameter " + p->Name() + ": the value is longer than its declared size of " +
                         std::to_string(p->Size()) + ".");
    if (p->Type() == adInteger && !IntegerConvertible(p->Value()))
      throw ComError(kAdErrInvalidArgument, kSource, "Parameter " + p->Name() + ": the value is not a number.");
  }

  // options overrides the command type unless it is unspecified or unknown.
  const long kind = (options != adCmdUnspecified && options != adCmdUnknown) ? options : type_;
  std::string sql;
  if (kind == adCmdStoredProc) {
    if (!ValidProcedureName(text_))
      throw ComError(kAdErrInvalidArgument, kSource, "\"" + text_ + "\" is not a valid procedure name.");
    std::string call = "{call " + text_ + "(";
    // One marker per parameter: three give "{call p(?,?,?)}" and none give "{call p()}".
    for (long i = 0; i < params_.Count(); ++i) call += i ? ",?" : "?";
    call += ")}";
    sql = std::move(call);
  } else {
    sql = text_;
  }
  // Only stored procedure calls ask Run to keep the statement prepared.
  return connection_->Run(sql, params_.Items(), recordsAffected, kSource, kind == adCmdStoredProc);
}

}  // namespace platform::ado
