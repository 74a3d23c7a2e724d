#include "relay/merge/WapPush.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/gbk.h"

namespace relay {
namespace {

// GBK -> UTF-8, refusing any invalid or truncated sequence (as the code
// page conversion with invalid characters rejected does).
bool StrictGbkToUtf8(std::string_view in, std::string* out) {
  if (in.empty()) return false;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buf(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = buf.data();
  size_t room = buf.size();
  const size_t r = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || left != 0) return false;
  buf.resize(buf.size() - room);
  *out = std::move(buf);
  return true;
}

bool HasGbkLeadByte(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (platform::IsDBCSLeadByte(static_cast<unsigned char>(text[i]))) return true;
  return false;
}

}  // namespace

bool PushBuffer::Append(const void* bytes, size_t count) {
  if (count > kCapacity - length) return false;
  if (count) std::memcpy(data + length, bytes, count);
  length += static_cast<uint32_t>(count);
  return true;
}

bool AppendUtf8Text(PushBuffer& buffer, const char* text, size_t length, size_t reserve) {
  if (text == nullptr || length == 0) return true;
  std::string utf8;
  const char* bytes = text;
  size_t count = length;
  if (HasGbkLeadByte(text, length)) {
    if (!StrictGbkToUtf8(std::string_view(text, length), &utf8)) return false;
    bytes = utf8.data();
    count = utf8.size();
  }
  if (count + reserve > PushBuffer::kCapacity - buffer.length) return false;
  return buffer.Append(bytes, count);
}

std::unique_ptr<PushBuffer> BuildWapPushSI(const char* address, size_t addressLength, const char* text,
                                           size_t textLength) {
  static const uint8_t kHead[27] = {
      0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0,  // UDH: 16-bit ports 2948 <- 9200
      0x25, 0x06, 0x08,                          // WSP: transaction id, Push, header length
      0x03, 0xAE, 0x81, 0xEA,                    // application/vnd.wap.sic; charset=utf-8
      0xAF, 0x82,                                // X-Wap-Application-Id: wml.ua
      0xB4, 0x84,                                // Push-Flag
      0x02, 0x05, 0x6A, 0x00,                    // WBXML 1.2, SI 1.0, UTF-8, no string table
      0x45, 0xC6, 0x08, 0x0C, 0x03,              // <si><indication action=signal-high href="http://...
  };
  static const uint8_t kAfterAddress[3] = {0x00, 0x01, 0x03};
  static const uint8_t kAfterText[3] = {0x00, 0x01, 0x01};
  auto buffer = std::make_unique<PushBuffer>();
  buffer->Append(kHead, sizeof kHead);
  // Room is kept for every token after the text, so the body stays well formed.
  AppendUtf8Text(*buffer, address, addressLength, sizeof kAfterAddress + sizeof kAfterText);
  buffer->Append(kAfterAddress, sizeof kAfterAddress);
  AppendUtf8Text(*buffer, text, textLength, sizeof kAfterText);
  buffer->Append(kAfterText, sizeof kAfterText);
  return buffer;
}

}  // namespace relay
