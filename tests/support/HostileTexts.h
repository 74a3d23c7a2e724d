// Texts that have broken text paths before: characters whose UTF-16 unit has
// a low byte 0xD8..0xDB (四 U+56DB, 进 U+8FDB, 付 U+4ED8, 变 U+53D8, 给
// U+7ED9, 忘 U+5FD8, 淘 U+6DD8) at the start, middle and end and side by
// side, a character outside the BMP, full-width forms, the empty text.
// Shared by the database layer, MT and MO tests.
#pragma once
#include <string>
#include <vector>

namespace kestrel_test {

struct NamedText {
  const char* name;
  std::u16string text;
};

inline std::vector<NamedText> HostileTexts() {
  return {
      {"ascii", u"Hello, world 123"},
      {"plain_chinese", u"你好，世界"},
      {"d8_inside", u"改进办法付款成功"},
      {"d8_many", u"四月四日第四期，共四十四人参加"},
      {"d8_alone", u"四"},
      {"d8_side_by_side", u"四进付变给忘淘"},
      {"d8_start_end", u"四川：我要订第四套餐，四十元付"},
      {"d8_mixed_ascii", u"a四b进c付d"},
      {"non_bmp", u"a😀b𠀀四"},
      {"full_width", u"ＡＢＣ１２３！？"},
      {"empty", u""},
  };
}

// A text of n characters 四 (one UTF-16 unit, three UTF-8 bytes, two GBK).
inline std::u16string Repeated(char16_t c, size_t n) { return std::u16string(n, c); }

}  // namespace kestrel_test
