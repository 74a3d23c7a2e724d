// Cutting file text to a byte count: never inside a character, whether the
// file holds UTF-8 or GBK, and nothing cut from a text that fits.
#include "platform/ini/TextCut.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gbk.h"

using platform::CutAtCharacter;

namespace {

// `prefix` and then n times s (built by appending: GCC 12 misreads
// "literal" + temporary as an overlapping copy).
std::string Repeat(const std::string& s, size_t n, const char* prefix = "") {
  std::string out = prefix;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(TextCut, NeverCutsACharacterOfTheFilesText) {
  const std::string ce = "测";                 // 3 bytes in UTF-8
  const std::string si = "四";                 // UTF-16 low byte 0xDB
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, outside the BMP
  const std::string gbkCe = platform::Utf8ToGbk("测");
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"a and 400 of 测 at 999", Repeat(ce, 400, "a"), 999, Repeat(ce, 332, "a")},
      {"cut on a boundary", Repeat(ce, 334), 999, Repeat(ce, 333)},
      {"low bytes 0xD8-0xDB", Repeat(si + "进付", 200), 999, Repeat(si + "进付", 111)},
      {"outside the BMP", Repeat(emoji, 300, "ab"), 999, Repeat(emoji, 249, "ab")},
      {"full-width", Repeat("Ａ", 500), 999, Repeat("Ａ", 333)},
      {"fits: nothing cut", Repeat(ce, 10, "a"), 999, Repeat(ce, 10, "a")},
      {"fits exactly", Repeat(ce, 333), 999, Repeat(ce, 333)},
      {"empty", "", 999, ""},
      {"ascii", std::string(1500, 'x'), 999, std::string(999, 'x')},
      {"GBK from Windows, lead byte cut off", Repeat(gbkCe, 600), 999, Repeat(gbkCe, 499)},
      // The last pair ends in 0xE2, which UTF-8 would take for a cut lead byte.
      {"GBK ending on a whole pair", Repeat(gbkCe, 600, "a"), 999, Repeat(gbkCe, 499, "a")},
      {"invalid bytes are no character of either", std::string(1200, '\xFF'), 999, std::string(999, '\xFF')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got(CutAtCharacter(c.text, c.limit));
    EXPECT_LE(got.size(), c.limit);
    EXPECT_EQ(got, c.expected);
  }
}
