// The WAP Push Service Indication body of an MT marked for WAP push: a
// user-data header with the WAP push ports, a WSP push PDU and the WBXML SI
// carrying the link address and its text, both as UTF-8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace relay {

struct PushBuffer {
  static constexpr uint32_t kCapacity = 1024;
  uint8_t data[kCapacity] = {0};
  uint32_t length = 0;

  // All or nothing: false (nothing appended) when the bytes do not fit.
  bool Append(const void* bytes, size_t count);
};

// Appends the 8-bit text: as it is when it holds no GBK lead byte, else
// converted GBK -> UTF-16 -> UTF-8; nothing when the text is not valid GBK
// or the result does not fit in front of `reserve` bytes kept free.
bool AppendUtf8Text(PushBuffer& buffer, const char* text, size_t length, size_t reserve = 0);

// The body for the address (without its scheme) and the text shown with it.
std::unique_ptr<PushBuffer> BuildWapPushSI(const char* address, size_t addressLength, const char* text,
                                           size_t textLength);

}  // namespace relay
