// Decoding of one received PDU from memory into the receive buffer, with the
// length checks of the connection's version. RecvSmgMsg reads the bytes and
// calls this; benchmarks and the fuzzer call it directly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/localtime.h"
#include "relay/cmpp/CmppDefs.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

// When a PDU was decoded: the tick count and local time a DeliverRecord keeps.
struct RecvStamp {
  uint32_t tick = 0;
  platform::LocalTime time;
};

// "yyyy-mm-dd hh:mm:ss" into out[0..18], out[19] = 0.
void FormatRecvTime(const platform::LocalTime& t, char out[20]);

// Decodes the body (bodyLength bytes, header.Total_Length - 12) of the PDU
// whose header (host order) is given, into `out` (header stored too).
// Returns the decode result: 0, 2 unknown command, 4 wrong length, 7 bad
// Registered_Delivery. *bodyTaken tells whether a CMPP_DELIVER's fields were
// copied (false when its length check failed first).
int DecodePdu(const CmppHeader& header, const uint8_t* body, size_t bodyLength, const CmppLengths& lengths,
              const RecvStamp& stamp, RecvBuffer* out, bool* bodyTaken);

}  // namespace relay
