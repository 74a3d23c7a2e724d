// Msg_Id helpers: the 64-bit value from its fields, and conversions between
// the value and the 8-byte wire image that every record carries.
#pragma once
#include <cstdint>
#include <string>

namespace relay {

// month (4 bits), day (5), hour (5), minute (6), second (6), gateway code
// (22), sequence (16), from the most significant bit.
constexpr uint64_t MakeMsgIdValue(unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                                  uint32_t gatewayCode, uint16_t sequence) {
  return (uint64_t{month & 0xFu} << 60) | (uint64_t{day & 0x1Fu} << 55) | (uint64_t{hour & 0x1Fu} << 50) |
         (uint64_t{minute & 0x3Fu} << 44) | (uint64_t{second & 0x3Fu} << 38) |
         (uint64_t{gatewayCode & 0x3FFFFFu} << 16) | uint64_t{sequence};
}

inline void MsgIdToWire(uint64_t value, uint8_t out[8]) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

inline uint64_t MsgIdFromWire(const uint8_t in[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The unsigned decimal of the value, as logs and the database write it.
inline std::string MsgIdText(const uint8_t in[8]) { return std::to_string(MsgIdFromWire(in)); }

}  // namespace relay
