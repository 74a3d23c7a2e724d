/*
 * Sorts bytes of mixed encoding for the display. Utf8SequenceLength checks one UTF-8 sequence from
 * its lead byte's class and the allowed range of each following byte. ToDisplayText walks the
 * input: it turns line ends into "\n", keeps UTF-8 sequences, converts a GBK pair through UTF-16,
 * and writes '?' for anything else.
 */
#include "gwsim/core/Text.h"

#include "platform/gbk.h"

namespace gwsim {

size_t Utf8SequenceLength(std::string_view s, size_t pos) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(pos);
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as malformed, so a lone lead byte at the end
  // yields 0.
  if (pos + len > s.size()) return 0;
  if (at(pos + 1) < lo || at(pos + 1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (at(pos + i) < 0x80 || at(pos + i) > 0xBF) return 0;
  return len;
}

std::string ToDisplayText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {  // "\r\n" and a lone "\r" both end a line once
      out += '\n';
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // UTF-8 is tried before GBK, so a pair valid in both readings, such as C4 80, stays as UTF-8.
    if (size_t n = Utf8SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (platform::IsDBCSLeadByte(c) && i + 1 < s.size()) {
      unsigned char t = static_cast<unsigned char>(s[i + 1]);
      if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
        std::u16string w;
        if (platform::TryGbkToUtf16(s.substr(i, 2), w)) {
          out += platform::Utf16ToUtf8(w);
          i += 2;
          continue;
        }
      }
    }
    // A byte that fits neither reading becomes one '?' and the walk goes on at the next byte, so
    // the byte after it is read again on its own.
    out += '?';
    ++i;
  }
  return out;
}

}  // namespace gwsim
