/*
 * Tests the GBK conversion helpers. It covers the lead-byte range 0x81 to 0xFE and round trips
 * between GBK, UTF-16 and UTF-8. It also checks the '?' default character for unmappable or broken
 * input and big-endian UCS-2. Finally it checks the strict Try conversions, which leave the output
 * untouched on failure, and the replacing conversions, which put U+FFFD in place of bad input.
 */
#include "platform/gbk.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {
// "中文" in GBK and UTF-8.
const std::string kGbkZhongWen = "\xD6\xD0\xCE\xC4";
const std::string kUtf8ZhongWen = "\xE4\xB8\xAD\xE6\x96\x87";
}  // namespace

TEST(Gbk, LeadByteRange) {
  EXPECT_FALSE(IsDBCSLeadByte(0x7F));
  EXPECT_FALSE(IsDBCSLeadByte(0x80));
  EXPECT_TRUE(IsDBCSLeadByte(0x81));
  EXPECT_TRUE(IsDBCSLeadByte(0xFE));
  // 0x80 and 0xFF lie just outside the lead-byte range; 0x81 and 0xFE are its two ends.
  EXPECT_FALSE(IsDBCSLeadByte(0xFF));
  EXPECT_FALSE(HasLeadByte("plain ascii 123"));
  EXPECT_TRUE(HasLeadByte("ab" + kGbkZhongWen));
}

TEST(Gbk, RoundTripsThroughUtf16AndUtf8) {
  EXPECT_EQ(GbkToUtf8(kGbkZhongWen), kUtf8ZhongWen);
  EXPECT_EQ(Utf8ToGbk(kUtf8ZhongWen), kGbkZhongWen);
  std::u16string w = GbkToUtf16("A" + kGbkZhongWen);
  // One ASCII byte plus two double-byte characters give three UTF-16 units.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], u'A');
  EXPECT_EQ(w[1], u'\u4E2D');
  EXPECT_EQ(w[2], u'\u6587');
  EXPECT_EQ(Utf16ToGbk(w), "A" + kGbkZhongWen);
}

TEST(Gbk, UnmappableBecomesDefaultChar) {
  // U+20AC is in GBK's extended set on Windows but U+1F600 and Hangul are not.
  std::u16string text = u"a\uAC00b";  // Hangul syllable: not in GBK
  EXPECT_EQ(Utf16ToGbk(text), "a?b");
  // A lone lead byte at the end and an invalid trail byte do not stop the conversion.
  std::u16string w = GbkToUtf16(std::string("x\x81", 2));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], u'x');
  EXPECT_EQ(w[1], u'?');
}

TEST(Gbk, Ucs2BigEndian) {
  std::u16string w = u"A\u4E2D";
  std::string be = Utf16ToUcs2Be(w);
  // The explicit length 4 keeps the leading zero byte, where a plain C string would end.
  EXPECT_EQ(be, std::string("\x00\x41\x4E\x2D", 4));
  EXPECT_EQ(Ucs2BeToUtf16(be), w);
  // An odd trailing byte is dropped, not read past the end.
  EXPECT_EQ(Ucs2BeToUtf16(std::string("\x00\x41\x4E", 3)), u"A");
}

TEST(Gbk, EmptyTexts) {
  EXPECT_EQ(GbkToUtf16(""), u"");
  EXPECT_EQ(Utf16ToGbk(u""), "");
  EXPECT_EQ(GbkToUtf8(""), "");
}

TEST(Gbk, StrictConversionsRefuseBadInput) {
  std::u16string w = u"untouched";
  // A lead byte with no trail byte makes the strict conversion fail, and w keeps its old value.
  EXPECT_FALSE(TryGbkToUtf16(std::string("a\x81", 2), w));
  EXPECT_EQ(w, u"untouched");
  EXPECT_TRUE(TryGbkToUtf16(kGbkZhongWen, w));
  EXPECT_EQ(w, u"\u4E2D\u6587");
  // A UTF-8 lead byte cut off at the end is likewise refused.
  EXPECT_FALSE(TryUtf8ToUtf16("\xC3", w));
  EXPECT_TRUE(TryUtf8ToUtf16(kUtf8ZhongWen, w));
  EXPECT_EQ(w, u"\u4E2D\u6587");
}

TEST(Gbk, ReplacingConversionsKeepEveryGoodCharacter) {
  struct Case {
    const char* name;
    std::u16string got, want;
  };
  const std::string siGbk = "\xCB\xC4";  // 四
  // The expected values fix the counts. A truncated UTF-8 sequence at the end gives one U+FFFD per
  // byte present, and an encoded surrogate gives three. Each unpaired or reversed surrogate
  // becomes one, while a valid pair is kept whole.
  const Case cases[] = {
      {"gbk_good", GbkToUtf16Replacing(siGbk + "a" + siGbk), u"四a四"},
      {"gbk_bad_byte", GbkToUtf16Replacing("a\xFF" + siGbk), u"a\uFFFD四"},
      {"gbk_cut_at_end", GbkToUtf16Replacing(siGbk + "\xCB"), u"四\uFFFD"},
      {"gbk_empty", GbkToUtf16Replacing(""), u""},
      {"utf8_bad_bytes", Utf8ToUtf16Replacing("\xE5\x9B\x9B\xC0\xAF" "b"), u"四\uFFFD\uFFFDb"},
      {"utf8_encoded_surrogate", Utf8ToUtf16Replacing("\xED\xA0\x80" "a"), u"\uFFFD\uFFFD\uFFFDa"},
      {"utf8_cut_at_end", Utf8ToUtf16Replacing("a\xE5\x9B"), u"a\uFFFD\uFFFD"},
      {"utf16_pair_kept", ValidUtf16(u"a😀四"), u"a😀四"},
      {"utf16_lone_high", ValidUtf16(std::u16string{u'四', char16_t(0xD83D), u'a'}), u"四\uFFFDa"},
      {"utf16_lone_low", ValidUtf16(std::u16string{char16_t(0xDE00), u'付'}), u"\uFFFD付"},
      {"utf16_high_at_end", ValidUtf16(std::u16string{u'进', char16_t(0xD800)}), u"进\uFFFD"},
      {"utf16_reversed_pair", ValidUtf16(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}), u"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}
