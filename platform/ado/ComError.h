// The one error type of the ADO layer: an HRESULT-style code, the system's
// message text for it, and the source and description of the error
// information (absent for errors that carry none). Raised on every failed
// ODBC call and on misuse of the objects, as the COM error of ADO is.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace platform::ado {

using HRESULT = int32_t;

// Codes raised by this layer (values as ADO and OLE DB define them).
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kDB_E_ERRORSINCOMMAND = static_cast<HRESULT>(0x80040E14);
inline constexpr HRESULT kAdErrInvalidArgument = static_cast<HRESULT>(0x800A0BB9);
inline constexpr HRESULT kAdErrNoCurrentRecord = static_cast<HRESULT>(0x800A0BCD);
inline constexpr HRESULT kAdErrItemNotFound = static_cast<HRESULT>(0x800A0CC1);
inline constexpr HRESULT kAdErrObjectClosed = static_cast<HRESULT>(0x800A0E78);
inline constexpr HRESULT kAdErrObjectOpen = static_cast<HRESULT>(0x800A0E79);
inline constexpr HRESULT kAdErrInvalidConnection = static_cast<HRESULT>(0x800A0E7D);

// The system's text for an HRESULT, without a trailing line break; for a code
// without one, "IDispatch error #%d" (interface facility, code from 0x200 on,
// numbered from 0x200) or "Unknown error 0x%0lX".
std::string HResultMessage(HRESULT hr);

class ComError : public std::exception {
 public:
  // An error without error information.
  explicit ComError(HRESULT hr);
  // An error with error information (UTF-8 texts).
  ComError(HRESULT hr, std::string source, std::string description);

  HRESULT Error() const { return hr_; }
  std::string ErrorMessage() const { return HResultMessage(hr_); }
  bool HasErrorInfo() const { return hasInfo_; }
  // Empty when there is no error information.
  const std::string& Source() const { return source_; }
  const std::string& Description() const { return description_; }

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HRESULT hr_;
  bool hasInfo_;
  std::string source_;
  std::string description_;
  std::string what_;
};

}  // namespace platform::ado
