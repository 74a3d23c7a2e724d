// Encoders of the PDUs the relay sends, into a caller's buffer, without a
// socket: CCmpp sends what they build, benchmarks and tests call them
// directly. Each returns 0 and the PDU's length, or an error code and
// writes nothing past `capacity`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/localtime.h"
#include "relay/cmpp/CmppDefs.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

// Refusals of the encoders (Windows Sockets codes, as every send result).
inline constexpr int kErrPduTooLarge = 10040;  // WSAEMSGSIZE: does not fit the build buffer
inline constexpr int kErrBadArgument = 10022;  // WSAEINVAL: e.g. a secret of more than 14 characters

// MMDDHHMMSS with leading zeros into text[0..9] (text[10] = 0); returns the
// number those digits spell, the Timestamp of CMPP_CONNECT.
uint32_t FormatTimestamp(const platform::LocalTime& t, char text[11]);

// AuthenticationSource: MD5 over the name (at most 6 characters, no padding),
// 9 zero bytes, the secret and the ten timestamp characters.
void MakeAuthenticationSource(const char* loginName, const char* secret, const char timestamp[10],
                              uint8_t out[16]);

int EncodeConnect(uint8_t* out, size_t capacity, uint32_t sequenceId, uint8_t version, const char* loginName,
                  const char* secret, const platform::LocalTime& now, size_t* length);
// Header-only PDUs: CMPP_TERMINATE, CMPP_TERMINATE_RESP, CMPP_ACTIVE_TEST.
int EncodeHeaderOnly(uint8_t* out, size_t capacity, uint32_t commandId, uint32_t sequenceId, size_t* length);
int EncodeActiveTestResp(uint8_t* out, size_t capacity, uint32_t sequenceId, size_t* length);
int EncodeDeliverResp(uint8_t* out, size_t capacity, const CmppLengths& lengths, uint32_t sequenceId,
                      const uint8_t msgId[8], uint32_t result, size_t* length);
// Refuses (kErrPduTooLarge) a record whose PDU would exceed `capacity`, that
// names more than 100 destinations or whose Msg_Length does not fit its byte.
int EncodeSubmit(uint8_t* out, size_t capacity, const CmppLengths& lengths, uint32_t sequenceId,
                 const SubmitRecord& record, size_t* length);

}  // namespace relay
