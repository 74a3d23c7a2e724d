/*
 * Builds and reads the variant values. Each factory sets the tag and one payload and leaves the
 * other members at their defaults. All integer kinds share the 64-bit int_, so the narrow readers
 * in the header only truncate it. A decimal keeps its text, its whole part and a double parsed
 * from that text. ToUtf8 turns any kind back into text, and equality compares every member.
 */
#include "platform/ado/Variant.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/gbk.h"

namespace platform::ado {

Variant Variant::Int(VarType vt, int64_t v) {
  Variant x;
  x.vt_ = vt;
  x.int_ = v;
  return x;
}

Variant Variant::Null() {
  Variant x;
  x.vt_ = VT_NULL;
  return x;
}

Variant Variant::FromBool(bool v) { return Int(VT_BOOL, v ? 1 : 0); }
Variant Variant::FromI1(int8_t v) { return Int(VT_I1, v); }
Variant Variant::FromUI1(uint8_t v) { return Int(VT_UI1, v); }
Variant Variant::FromI2(int16_t v) { return Int(VT_I2, v); }
Variant Variant::FromUI2(uint16_t v) { return Int(VT_UI2, v); }
Variant Variant::FromI4(int32_t v) { return Int(VT_I4, v); }
Variant Variant::FromUI4(uint32_t v) { return Int(VT_UI4, v); }
Variant Variant::FromI8(int64_t v) { return Int(VT_I8, v); }
// The bits are kept as they are: 2^64-1 is stored as -1, and ToUtf8 prints it back as
// 18446744073709551615 through the unsigned format.
Variant Variant::FromUI8(uint64_t v) { return Int(VT_UI8, static_cast<int64_t>(v)); }

Variant Variant::FromR8(double v) {
  Variant x;
  x.vt_ = VT_R8;
  x.dbl_ = v;
  x.int_ = static_cast<int64_t>(v);
  return x;
}

void Variant::SetDecimal(std::string_view text) {
  vt_ = VT_DECIMAL;
  // The whole part, wrapped to 64 bits like the low words of a DECIMAL.
  uint64_t whole = 0;
  bool neg = false;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  // For "-12.50" the sign is taken and the loop stops at '.', so whole is 12. The two's-complement
  // negation below makes int_ -12, dbl_ becomes -12.5, and the text itself is what ToUtf8 returns.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
  int_ = static_cast<int64_t>(neg ? (~whole + 1) : whole);
  bytes_.assign(text.data(), text.size());
  dbl_ = std::strtod(bytes_.c_str(), nullptr);
}

Variant Variant::FromDecimal(std::string text) {
  Variant x;
  x.SetDecimal(text);
  return x;
}

Variant Variant::FromString(std::u16string text) {
  Variant x;
  x.vt_ = VT_BSTR;
  x.str_ = std::move(text);
  return x;
}

Variant Variant::FromUtf8(std::string_view text) { return FromString(Utf8ToUtf16(text)); }

Variant Variant::FromBinary(std::string bytes) {
  Variant x;
  x.vt_ = VT_ARRAY_UI1;
  x.bytes_ = std::move(bytes);
  return x;
}

std::string Variant::ToUtf8() const {
  char buf[64];
  switch (vt_) {
    case VT_EMPTY:
    case VT_NULL:
      return {};
    case VT_BOOL:
      return int_ ? "True" : "False";
    case VT_UI8:
      std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(int_));
      return buf;
    case VT_R8:
      // %.17g prints enough digits for the text to read back as the same double; a whole value
      // such as 1.0 prints as "1", with no fraction.
      std::snprintf(buf, sizeof buf, "%.17g", dbl_);
      return buf;
    case VT_DECIMAL:
    case VT_ARRAY_UI1:
      return bytes_;
    case VT_BSTR:
      return Utf16ToUtf8(str_);
    default:
      std::snprintf(buf, sizeof buf, "%" PRId64, int_);
      return buf;
  }
}

bool Variant::operator==(const Variant& o) const {
  // dbl_ != dbl_ is true only for NaN, so two NaN doubles count as equal here rather than failing
  // the plain == test.
  return vt_ == o.vt_ && int_ == o.int_ && (dbl_ == o.dbl_ || (dbl_ != dbl_ && o.dbl_ != o.dbl_)) && str_ == o.str_ &&
         bytes_ == o.bytes_;
}

}  // namespace platform::ado
