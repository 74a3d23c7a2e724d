/*
 * Reads one column of a record set's current row by name and converts its variant into what the
 * relay stores: a bool, a 32-bit integer, or message bytes with a format code. Each reader
 * switches on the variant type and writes its outputs only on paths that return 1. GetFieldBool
 * and GetFieldValue log COM errors through LogComError. GetFieldMessage returns 0 for them without
 * a log line.
 */
#include "relay/db/DbFields.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ado/ComError.h"
#include "platform/gbk.h"
#include "relay/db/DbConnect.h"
#include "relay/log/Log.h"

namespace relay {

using platform::ado::ComError;
using platform::ado::Variant;
using platform::ado::VARIANT_TRUE;

int GetFieldBool(const platform::ado::Recordset& rs, const char* name, bool* value) {
  try {
    const Variant& v = rs.Fields().Item(name).Value();
    if (v.IsEmptyOrNull()) {
      *value = false;
      return 1;
    }
    if (v.vt() == platform::ado::VT_BOOL) {
      *value = v.boolVal() == VARIANT_TRUE;
      return 1;
    }
    return 0;
  } catch (const ComError& e) {
    LogComError(e);
    return 0;
  } catch (...) {
    return 0;
  }
}

int GetFieldValue(const platform::ado::Recordset& rs, const char* name, int32_t* value) {
  try {
    const Variant& v = rs.Fields().Item(name).Value();
    switch (v.vt()) {
      case platform::ado::VT_EMPTY:
      case platform::ado::VT_NULL:
        *value = 0;
        break;
      case platform::ado::VT_BOOL:
        *value = v.boolVal();
        break;
      case platform::ado::VT_I2:
        *value = v.iVal();
        break;
      case platform::ado::VT_UI1:
        *value = v.bVal();
        break;
      case platform::ado::VT_BSTR: {
        // The integer field of a string variant is no number; read the text.
        const std::string s = platform::Utf16ToUtf8(v.bstrVal());
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(s.c_str(), &end, 10);
        // strtoll skips leading blanks and takes a sign, and end must reach the terminator, so
        // "12a" fails. errno catches values beyond long long, and an empty text fails too.
        if (s.empty() || errno != 0 || *end != '\0') return 0;
        *value = static_cast<int32_t>(static_cast<uint32_t>(n));
        break;
      }
      case platform::ado::VT_ARRAY_UI1:
        return 0;
      default:
        *value = v.lVal();
        break;
    }
    return 1;
  } catch (const ComError& e) {
    LogComError(e);
    return 0;
  } catch (...) {
    return 0;
  }
}

int GetFieldMessage(const platform::ado::Recordset& rs, const char* name, uint8_t* content, uint32_t* length,
                    uint8_t* fmt) {
  try {
    const Variant& v = rs.Fields().Item(name).Value();
    if (v.IsEmptyOrNull()) return 1;
    if (v.vt() != platform::ado::VT_BSTR) return 0;
    const std::u16string& text = v.bstrVal();
    const std::string gbk = platform::Utf16ToGbk(text);
    if (!platform::HasLeadByte(gbk)) {
      // Only single-byte characters: cut anywhere.
      const size_t n = std::min(gbk.size(), kMsgContentBytes);
      if (n < gbk.size())
        LogF(kLogError, "db", "GetFieldMessage|%s: text of %zu bytes cut to %zu", name, gbk.size(), n);
      std::memcpy(content, gbk.data(), n);
      // content holds kMsgContentBytes + 1 bytes, so the terminator still fits at n = 8192.
      content[n] = 0;
      *length = static_cast<uint32_t>(n);
      *fmt = 0;
      return 1;
    }
    size_t units = std::min(text.size(), kMsgContentUnits);
    // Never leave half of a surrogate pair behind.
    if (units < text.size() && units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
    if (units < text.size())
      LogF(kLogError, "db", "GetFieldMessage|%s: text of %zu units cut to %zu", name, text.size(), units);
    for (size_t i = 0; i < units; ++i) {
      // High byte first: U+4E2D is written 0x4E, 0x2D. length counts bytes, so 4095 units give
      // 8190.
      content[2 * i] = static_cast<uint8_t>(text[i] >> 8);
      content[2 * i + 1] = static_cast<uint8_t>(text[i] & 0xFF);
    }
    // The two zero bytes after at most 8190 bytes of text end at byte 8191, inside the buffer.
    content[2 * units] = 0;
    content[2 * units + 1] = 0;
    *length = static_cast<uint32_t>(2 * units);
    *fmt = 8;
    return 1;
  } catch (const ComError&) {
    return 0;
  }
}

}  // namespace relay
