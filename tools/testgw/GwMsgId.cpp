/*
 * Builds Msg_Id values from the local time, the gateway code and a 16-bit sequence. With the
 * counter at 0, Next(3) uses sequence 1 and reserves 1 to 3, so the next call gets 4.
 */
#include "tools/testgw/GwMsgId.h"

#include "platform/localtime.h"
#include "relay/cmpp/MsgId.h"

namespace testgw {

uint64_t MsgIdMaker::Next(unsigned count) {
  if (count == 0) count = 1;
  uint16_t seq = static_cast<uint16_t>(m_seq.fetch_add(count) + 1);
  platform::LocalTime t = platform::GetLocalTime();
  return relay::MakeMsgIdValue(static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
                               static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
                               static_cast<unsigned>(t.second), m_code, seq);
}

uint64_t MsgIdPlus(uint64_t value, unsigned offset) {
  // A low part of 0xFFFF plus 1 wraps to 0x0000 without touching the upper bits.
  uint16_t seq = static_cast<uint16_t>((value & 0xFFFFu) + offset);
  return (value & ~uint64_t{0xFFFF}) | seq;
}

}  // namespace testgw
