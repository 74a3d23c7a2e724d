// libFuzzer target: every GBK, UTF-8, UTF-16 and UCS-2 conversion on any
// bytes. A text that converts strictly converts back to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gbk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)platform::HasLeadByte(bytes);
  (void)platform::GbkToUtf8(bytes);
  (void)platform::Utf8ToGbk(bytes);
  (void)platform::Utf8ToUtf16(bytes);
  (void)platform::FileTextToGbk(bytes);
  (void)platform::GbkToFileText(bytes);
  std::u16string ucs2 = platform::Ucs2BeToUtf16(bytes);
  (void)platform::Utf16ToUtf8(ucs2);
  (void)platform::Utf16ToGbk(ucs2);
  if (size % 2 == 0 && platform::Utf16ToUcs2Be(ucs2) != bytes) __builtin_trap();
  std::u16string text;
  if (platform::TryUtf8ToUtf16(bytes, text) && platform::Utf16ToUtf8(text) != bytes) __builtin_trap();
  (void)platform::TryGbkToUtf16(bytes, text);
  (void)platform::GbkToUtf16(bytes);
  return 0;
}
