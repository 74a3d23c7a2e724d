#include "platform/ini/TextCut.h"

#include <string>

#include "platform/gbk.h"

namespace platform {

std::string_view TrimPartialUtf8(std::string_view s) {
  // Look back over at most three continuation bytes for the start of the last sequence.
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    if (c < 0x80) return s;
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.substr(0, n - back) : s;
  }
  return s;
}

std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  std::string_view cut = text.substr(0, limit);
  std::string_view utf8 = TrimPartialUtf8(cut);
  std::u16string ignored;
  if (TryUtf8ToUtf16(utf8, ignored)) return utf8;
  // GBK: walk the pairs from the start; the last lead byte may have lost its trail.
  size_t i = 0;
  while (i < cut.size()) {
    if (!IsDBCSLeadByte(static_cast<unsigned char>(cut[i]))) {
      ++i;
    } else if (i + 1 == cut.size()) {
      return cut.substr(0, i);
    } else {
      i += 2;
    }
  }
  return cut;
}

}  // namespace platform
