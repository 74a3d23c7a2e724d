/*
 * Tests how HRESULT codes become message text, what ComError reports with and without error info,
 * and what each Variant kind returns through its typed getters and its UTF-8 and byte forms.
 */
#include <gtest/gtest.h>

#include "platform/ado/ComError.h"
#include "platform/ado/Variant.h"

using namespace platform::ado;

// For the interface-facility case, 0x80040E14 has low word 0x0E14, and 0x0E14 - 0x200 = 0xC14 =
// 3092, which is the number in the expected text.
TEST(HResultMessage, SystemTextsAndFallbacks) {
  struct Case {
    uint32_t hr;
    const char* text;
  } cases[] = {
      {0x80004005u, "Unspecified error"},
      {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
      {0x80040E14u, "IDispatch error #3092"},  // interface facility, numbered from 0x200
      {0x80040200u, "IDispatch error #0"},
      {0x800401FFu, "Unknown error 0x800401FF"},  // interface facility below 0x200
      {0x800A0CC1u, "Unknown error 0x800A0CC1"},
  };
  for (const Case& c : cases) EXPECT_EQ(HResultMessage(static_cast<HRESULT>(c.hr)), c.text) << std::hex << c.hr;
}

TEST(ComError, WithAndWithoutErrorInfo) {
  ComError bare(kE_FAIL);
  EXPECT_EQ(bare.Error(), static_cast<HRESULT>(0x80004005));
  EXPECT_FALSE(bare.HasErrorInfo());
  EXPECT_EQ(bare.Source(), "");
  EXPECT_EQ(bare.Description(), "");
  // With no error info, ErrorMessage is the same system text that HResultMessage gives for
  // 0x80004005.
  EXPECT_EQ(bare.ErrorMessage(), "Unspecified error");

  ComError full(kDB_E_ERRORSINCOMMAND, "ODBC", "no such table");
  EXPECT_TRUE(full.HasErrorInfo());
  EXPECT_EQ(full.Source(), "ODBC");
  EXPECT_EQ(full.Description(), "no such table");
}

TEST(Variant, UnionMembersOfEachKind) {
  EXPECT_EQ(Variant().vt(), VT_EMPTY);
  EXPECT_TRUE(Variant::Null().IsEmptyOrNull());
  EXPECT_EQ(Variant::FromBool(true).boolVal(), VARIANT_TRUE);
  EXPECT_EQ(Variant::FromBool(false).boolVal(), VARIANT_FALSE);
  EXPECT_EQ(Variant::FromUI1(200).bVal(), 200);
  EXPECT_EQ(Variant::FromI2(-5).iVal(), -5);
  EXPECT_EQ(Variant::FromI4(-123456).lVal(), -123456);
  // 64-bit integers and whole decimals give their low 32 bits.
  EXPECT_EQ(Variant::FromI8(0x100000007LL).lVal(), 7);
  // 4294967298 is 2^32 + 2, so its low 32 bits are 2.
  EXPECT_EQ(Variant::FromDecimal("4294967298").lVal(), 2);
  // The fraction is cut toward zero for lVal, giving -12, while bytes() keeps the decimal text
  // exactly as given.
  EXPECT_EQ(Variant::FromDecimal("-12.75").lVal(), -12);
  EXPECT_EQ(Variant::FromDecimal("-12.75").bytes(), "-12.75");
  EXPECT_EQ(Variant::FromUI8(18446744073709551615ULL).ToUtf8(), "18446744073709551615");
  EXPECT_EQ(Variant::FromUtf8("中文").bstrVal(), u"中文");
  EXPECT_EQ(Variant::FromUtf8("中文").ToUtf8(), "中文");
}
