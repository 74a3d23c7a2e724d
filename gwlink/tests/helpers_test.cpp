// Base64, Msg_Id splitting and byte reversal, GetSubStr and GetDateTime.
#include <gtest/gtest.h>

#include <cctype>

#include "gwlink/Helpers.h"

using namespace gwlink;

namespace {
// These wrappers pass the string's size explicitly, so embedded zero bytes reach the codec.
std::string Enc(const std::string& s) { return Base64Encode(s.data(), static_cast<int>(s.size())); }
std::string Dec(const std::string& s) { return Base64Decode(s.data(), static_cast<int>(s.size())); }
}  // namespace

// One input byte encodes to two characters and "==", two bytes to three and "=", and three bytes
// to four with no padding.
TEST(Base64, EncodesKnownVectorsAndHighBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd", 3), "//79"},
      {std::string("\x80", 1), "gA=="},
      {std::string("\x00\xff", 2), "AP8="},
      {std::string("abc\xfb", 4), "YWJj+w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.out) << c.out;
}

// Every 19 full three-byte groups, that is 57 input bytes or 76 characters, are followed by CRLF,
// even when nothing comes after.
TEST(Base64, BreaksLinesAfterEveryNineteenthFullGroupOnly) {
  std::string s56(56, 'a'), s57(57, 'a'), s58(58, 'a'), s114(114, 'a');
  std::string e56 = Enc(s56), e57 = Enc(s57), e58 = Enc(s58), e114 = Enc(s114);
  EXPECT_EQ(e56.size(), 76u);  // 18 groups and a padded one: no break
  EXPECT_EQ(e56.find('\r'), std::string::npos);
  EXPECT_EQ(e57.size(), 78u);  // 19 groups, then the break even at the end
  EXPECT_EQ(e57.substr(76), "\r\n");
  // 58 bytes make 76 characters, CRLF, then one padded group: 76 + 2 + 4 = 82.
  EXPECT_EQ(e58.size(), 82u);
  EXPECT_EQ(e58.substr(76, 2), "\r\n");
  EXPECT_EQ(e58.substr(78), "YQ==");
  // 114 bytes are 38 full groups, 152 characters, plus two breaks, so 156, ending in CRLF.
  EXPECT_EQ(e114.size(), 156u);
  EXPECT_EQ(e114.substr(154), "\r\n");
}

TEST(Base64, DecodesAcrossLineBreaksAndStopsAtPadOrZero) {
  std::string text(114, 'x');
  EXPECT_EQ(Dec(Enc(text)), text);
  std::string plain = Enc(text);
  std::string flat;
  // Removing the breaks shows the decoder does not need them.
  for (char c : plain)
    if (c != '\r' && c != '\n') flat += c;
  EXPECT_EQ(Dec(flat), text);
  EXPECT_EQ(Dec("Zm8="), "fo");
  EXPECT_EQ(Dec("Zg==Zm9v"), "f");  // nothing after the first "="
  EXPECT_EQ(Dec("Zm9vYmFy"), "foobar");
  EXPECT_EQ(Dec("Zm9vYmFy").size(), 6u);
  EXPECT_EQ(Dec(Enc(std::string("ab\0cd", 5))), "ab");  // a text: ends at the first zero byte
  EXPECT_EQ(Base64Decode("Zm9vYmFy", 4), "foo");          // the length bounds what is read
  // A null input decodes to an empty string.
  EXPECT_EQ(Base64Decode(nullptr, 4), "");
}

TEST(MsgId, Hton64ReversesBytesAndIsItsOwnInverse) {
  // The test expects the byte-reversed value as an integer, and reversing twice must give back
  // each value.
  EXPECT_EQ(hton64(0x0102030405060708ull), 0x0807060504030201ull);
  for (uint64_t v : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 0xC700000000000000ull, 0x123456789ABCDEF0ull})
    EXPECT_EQ(hton64(hton64(v)), v);
}

TEST(MsgId, ParseSplitsTheWireImage) {
  // The value packs month at bit 60, day at 55, hour at 50, minute at 44, second at 38, the
  // gateway code at 16 and the sequence in the low 16 bits.
  uint64_t value = (12ull << 60) + (14ull << 55) + (9ull << 50) + (30ull << 44) + (5ull << 38) + (42ull << 16) + 7;
  uint64_t wire = hton64(value);
  // 12 fills the top four bits as C, and the top four of day 14, binary 01110, give 7, so the
  // first wire byte is 0xC7.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&wire)[0], 0xC7);  // month in the top bits
  std::string time, code;
  int seq = -1;
  ParseMsgid(wire, time, code, seq);
  EXPECT_EQ(time, "1214093005");
  EXPECT_EQ(code, "000042");
  EXPECT_EQ(seq, 7);

  // The 22-bit code field holds 3999999, which prints as seven digits; smaller codes are padded to
  // six.
  uint64_t big = (1ull << 60) + (1ull << 55) + (3999999ull << 16) + 65535;  // a code past six digits
  ParseMsgid(hton64(big), time, code, seq);
  EXPECT_EQ(time, "0101000000");
  EXPECT_EQ(code, "3999999");
  EXPECT_EQ(seq, 65535);
}

TEST(Text, GetSubStrEndsAtWidthOrZero) {
  const char six[6] = {'A', 'B', 'C', 'D', 'E', 'F'};  // no terminator of its own
  EXPECT_EQ(GetSubStr(six, 6), "ABCDEF");
  const char three[6] = {'A', 'B', 'C', 0, 0, 0};
  EXPECT_EQ(GetSubStr(three, 6), "ABC");
  EXPECT_EQ(GetSubStr(nullptr, 6), "");
  EXPECT_EQ(GetSubStr(six, 0), "");
  std::string longer(2000, 'z');
  // The result is capped at 1023 characters, whatever width is asked.
  EXPECT_EQ(GetSubStr(longer.data(), 2000).size(), 1023u);
}

TEST(Text, GetDateTimeIsTwelveDigits) {
  std::string t = GetDateTime();
  ASSERT_EQ(t.size(), 12u);
  for (char c : t) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)));
  // Characters 2 and 3 of the text hold the month.
  int month = std::stoi(t.substr(2, 2));
  EXPECT_GE(month, 1);
  EXPECT_LE(month, 12);
}
