// Msg_Id numbering of the test gateway: local time, the six-digit gateway
// code and a wrapping 16-bit sequence.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace testgw {

class MsgIdMaker {
 public:
  explicit MsgIdMaker(uint32_t gatewayCode) : m_code(gatewayCode) {}
  // The value of a new identifier; reserves `count` sequence numbers so that
  // the identifiers value, value+1, ... of a submit's reports stay unique.
  uint64_t Next(unsigned count = 1);

 private:
  uint32_t m_code;
  std::atomic<uint32_t> m_seq{0};
};

// The identifier with its 16-bit sequence advanced by `offset` (wrapping
// inside the sequence, so time and gateway code stay those of `value`).
uint64_t MsgIdPlus(uint64_t value, unsigned offset);

}  // namespace testgw
