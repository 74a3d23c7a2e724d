// A small variant for parameter and field values: empty, NULL, boolean,
// 8/16/32/64-bit integers, double, decimal (as its text), UTF-16 string and
// bytes, tagged with the VARTYPE numbers callers test against.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ado {

enum VarType : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_ARRAY_UI1 = 0x2011,  // VT_ARRAY | VT_UI1: binary data
};

inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;

class Variant {
 public:
  Variant() = default;  // VT_EMPTY

  static Variant Null();
  static Variant FromBool(bool v);
  static Variant FromI1(int8_t v);
  static Variant FromUI1(uint8_t v);
  static Variant FromI2(int16_t v);
  static Variant FromUI2(uint16_t v);
  static Variant FromI4(int32_t v);
  static Variant FromUI4(uint32_t v);
  static Variant FromI8(int64_t v);
  static Variant FromUI8(uint64_t v);
  static Variant FromR8(double v);
  // A decimal number written as text ("-12.50"); its whole part is kept too.
  static Variant FromDecimal(std::string text);
  static Variant FromString(std::u16string text);
  static Variant FromUtf8(std::string_view text);
  static Variant FromBinary(std::string bytes);

  VarType vt() const { return vt_; }
  bool IsEmptyOrNull() const { return vt_ == VT_EMPTY || vt_ == VT_NULL; }

  // The members of the VARIANT union, read as that union would give them for
  // the integer kinds: lVal is the low 32 bits of any integer or of a
  // decimal's whole part; iVal the low 16; bVal the low 8.
  int16_t boolVal() const { return vt_ == VT_BOOL ? (int_ ? VARIANT_TRUE : VARIANT_FALSE) : static_cast<int16_t>(int_); }
  uint8_t bVal() const { return static_cast<uint8_t>(int_); }
  int16_t iVal() const { return static_cast<int16_t>(int_); }
  int32_t lVal() const { return static_cast<int32_t>(static_cast<uint32_t>(int_)); }
  int64_t llVal() const { return int_; }
  double dblVal() const { return dbl_; }
  // VT_BSTR's text (empty for other kinds).
  const std::u16string& bstrVal() const { return str_; }
  // VT_DECIMAL's text or VT_ARRAY_UI1's bytes.
  const std::string& bytes() const { return bytes_; }

  // A readable form in UTF-8 (numbers in decimal, "" for empty and NULL).
  std::string ToUtf8() const;

  bool operator==(const Variant& o) const;

 private:
  friend class RowStore;  // refills a cached value in place, keeping its buffers
  static Variant Int(VarType vt, int64_t v);
  void SetDecimal(std::string_view text);

  VarType vt_ = VT_EMPTY;
  int64_t int_ = 0;
  double dbl_ = 0;
  std::u16string str_;
  std::string bytes_;
};

}  // namespace platform::ado
