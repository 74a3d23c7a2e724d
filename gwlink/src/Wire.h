// Network byte order helpers and the zeroed 1024-byte buffer every PDU is built in.
#pragma once
#include <cstdint>
#include <cstring>

#include "gwlink/CmppDefs.h"

namespace gwlink::detail {

inline uint32_t GetU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A Msg_Id travels as its wire image: the 8 bytes are copied unchanged.
inline uint64_t GetWire64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

class PduWriter {
 public:
  PduWriter(uint32_t commandId, uint32_t sequenceId) {
    PutU32(buf_ + 4, commandId);
    PutU32(buf_ + 8, sequenceId);
  }
  void U8(unsigned char v) {
    if (Room(1)) buf_[pos_++] = v;
  }
  void U32(uint32_t v) {
    if (!Room(4)) return;
    PutU32(buf_ + pos_, v);
    pos_ += 4;
  }
  void Wire64(uint64_t wire) { Bytes(&wire, 8); }
  // A text field: left-aligned, cut to the width, zero-filled; reading stops at
  // the text's terminator, so a short text never makes the codec read past it.
  void Text(const char* text, size_t width) {
    if (!Room(width)) return;
    if (text != nullptr) std::memcpy(buf_ + pos_, text, strnlen(text, width));
    pos_ += static_cast<uint32_t>(width);
  }
  // n bytes as given (zeros for a null pointer).
  void Bytes(const void* data, size_t n) {
    if (!Room(n)) return;
    if (data != nullptr && n > 0) std::memcpy(buf_ + pos_, data, n);
    pos_ += static_cast<uint32_t>(n);
  }
  // Writes Total_Length; the built length.
  uint32_t Finish() {
    PutU32(buf_, pos_);
    return pos_;
  }
  const unsigned char* Data() const { return buf_; }

 private:
  // Every caller checks the PDU's length first; this only guards the buffer.
  bool Room(size_t n) const { return pos_ + n <= kCmppBuildBufferLength; }

  unsigned char buf_[kCmppBuildBufferLength] = {};
  uint32_t pos_ = kCmppHeaderLength;
};

}  // namespace gwlink::detail
