// Network-order integer access on raw PDU bytes (no alignment assumed).
#pragma once
#include <cstdint>
#include <cstring>

namespace relay::wire {

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void PutHeader(uint8_t* p, uint32_t totalLength, uint32_t commandId, uint32_t sequenceId) {
  Put32(p, totalLength);
  Put32(p + 4, commandId);
  Put32(p + 8, sequenceId);
}

// A fixed-width text field: the text's bytes up to the first zero (at most
// width), the rest of the field zero bytes.
inline void PutText(uint8_t* p, const char* text, size_t width) {
  size_t n = text ? strnlen(text, width) : 0;
  if (n) std::memcpy(p, text, n);
  if (n < width) std::memset(p + n, 0, width - n);
}

// A received text field into a record field of width + 1 bytes.
inline void GetText(char* dst, const uint8_t* p, size_t width) {
  std::memcpy(dst, p, width);
  dst[width] = '\0';
}

}  // namespace relay::wire
