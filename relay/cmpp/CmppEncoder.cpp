/*
 * Builds the PDUs the relay sends into a buffer the caller provides, in wire layout: the login
 * (CMPP_CONNECT, with its MD5 authenticator and timestamp), header-only PDUs, the two answers the
 * receive side writes, and CMPP_SUBMIT in the layout of the link's version. Each encoder compares
 * the PDU's full length with `capacity` before writing its header. On success it reports that
 * length through *length and returns 0.
 */
#include "relay/cmpp/CmppEncoder.h"

#include <cstring>

#include "common/MD5.h"
#include "relay/cmpp/CmppWire.h"

namespace relay {
namespace {

// Only the two lowest decimal digits are kept: 123 gives "23".
inline void Two(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

uint32_t FormatTimestamp(const platform::LocalTime& t, char text[11]) {
  Two(text, t.month);
  Two(text + 2, t.day);
  Two(text + 4, t.hour);
  Two(text + 6, t.minute);
  Two(text + 8, t.second);
  text[10] = '\0';
  // The value is the digits read as a number, so a month below 10 loses its leading zero and the
  // value has nine digits.
  uint32_t v = 0;
  for (int i = 0; i < 10; ++i) v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  return v;
}

void MakeAuthenticationSource(const char* loginName, const char* secret, const char timestamp[10],
                              uint8_t out[16]) {
  static const unsigned char kZeros[9] = {0};
  // The name counts for at most 6 characters. A null name or secret adds no bytes, and the
  // secret's length is unbounded here, since EncodeConnect checks it.
  size_t nameLen = loginName ? strnlen(loginName, kMaxLoginNameLength) : 0;
  size_t secretLen = secret ? std::strlen(secret) : 0;
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(loginName), static_cast<unsigned>(nameLen));
  md5.update(kZeros, sizeof kZeros);
  md5.update(reinterpret_cast<const unsigned char*>(secret), static_cast<unsigned>(secretLen));
  md5.update(reinterpret_cast<const unsigned char*>(timestamp), 10);
  md5.finalize();
  md5.raw_digest(out);
}

int EncodeConnect(uint8_t* out, size_t capacity, uint32_t sequenceId, uint8_t version, const char* loginName,
                  const char* secret, const platform::LocalTime& now, size_t* length) {
  // 39 = 12 header + 6 name + 16 authenticator + 1 version + 4 timestamp.
  constexpr uint32_t kLen = 39;
  if (capacity < kLen) return kErrPduTooLarge;
  // Refused before any byte is written.
  if (secret && std::strlen(secret) > static_cast<size_t>(kMaxSecretLength)) return kErrBadArgument;
  char ts[11];
  // The text and the number come from the same `now`, so the authenticator and the Timestamp field
  // agree.
  uint32_t tsValue = FormatTimestamp(now, ts);
  wire::PutHeader(out, kLen, CMPP_CONNECT, sequenceId);
  wire::PutText(out + 12, loginName, kMaxLoginNameLength);
  MakeAuthenticationSource(loginName, secret, ts, out + 18);
  out[34] = version;
  wire::Put32(out + 35, tsValue);
  *length = kLen;
  return 0;
}

int EncodeHeaderOnly(uint8_t* out, size_t capacity, uint32_t commandId, uint32_t sequenceId, size_t* length) {
  if (capacity < kHeaderLength) return kErrPduTooLarge;
  wire::PutHeader(out, kHeaderLength, commandId, sequenceId);
  *length = kHeaderLength;
  return 0;
}

// 13 bytes: the header plus one reserved byte, set to 0.
int EncodeActiveTestResp(uint8_t* out, size_t capacity, uint32_t sequenceId, size_t* length) {
  if (capacity < 13) return kErrPduTooLarge;
  wire::PutHeader(out, 13, CMPP_ACTIVE_TEST_RESP, sequenceId);
  out[12] = 0;
  *length = 13;
  return 0;
}

int EncodeDeliverResp(uint8_t* out, size_t capacity, const CmppLengths& lengths, uint32_t sequenceId,
                      const uint8_t msgId[8], uint32_t result, size_t* length) {
  // 24 bytes in 3.0 and 21 in 2.0; in 2.0 only the low byte of `result` is sent.
  const uint32_t len = 20 + lengths.statusWidth;
  if (capacity < len) return kErrPduTooLarge;
  wire::PutHeader(out, len, CMPP_DELIVER_RESP, sequenceId);
  std::memcpy(out + 12, msgId, 8);
  if (lengths.v30)
    wire::Put32(out + 20, result);
  else
    out[20] = static_cast<uint8_t>(result);
  *length = len;
  return 0;
}

int EncodeSubmit(uint8_t* out, size_t capacity, const CmppLengths& lengths, uint32_t sequenceId,
                 const SubmitRecord& r, size_t* length) {
  // The length byte limits content to 255 bytes, and at most 100 destinations are accepted.
  const uint32_t n = r.DestUsr_tl;
  const uint32_t contentLength = r.Msg_Length;
  if (n > static_cast<uint32_t>(kMaxDestinations) || contentLength > 255) return kErrPduTooLarge;
  // For 3.0 with 2 destinations and 70 content bytes, total is 163 + 64 + 70 = 297. The fields
  // written below add up to exactly this, so *length equals total.
  const uint32_t total = SubmitLength(lengths, n, contentLength);
  if (total > capacity) return kErrPduTooLarge;
  const size_t tw = lengths.terminalWidth;

  uint8_t* p = out;
  wire::PutHeader(p, total, CMPP_SUBMIT, sequenceId);
  p += kHeaderLength;
  std::memcpy(p, r.Msg_Id, 8);
  p += 8;
  *p++ = r.Pk_total;
  *p++ = r.Pk_number;
  *p++ = r.Registered_Delivery;
  *p++ = r.Msg_Level;
  std::memcpy(p, r.Service_Id, 10);
  p += 10;
  *p++ = r.Fee_UserType;
  std::memcpy(p, r.Fee_terminal_Id, tw);
  p += tw;
  if (lengths.v30) *p++ = r.Fee_terminal_type;
  *p++ = r.TP_pid;
  *p++ = r.TP_udhi;
  *p++ = r.Msg_Fmt;
  std::memcpy(p, r.Msg_Src, 6);
  p += 6;
  std::memcpy(p, r.FeeType, 2);
  p += 2;
  std::memcpy(p, r.FeeCode, 6);
  p += 6;
  std::memcpy(p, r.Valid_Time, 17);
  p += 17;
  std::memcpy(p, r.At_Time, 17);
  p += 17;
  std::memcpy(p, r.Src_Id, 21);
  p += 21;
  *p++ = static_cast<uint8_t>(n);
  // Copies n slots of tw bytes as one contiguous run from the record.
  std::memcpy(p, r.Dest_terminal_Id, n * tw);
  p += n * tw;
  if (lengths.v30) *p++ = r.Dest_terminal_type;
  *p++ = static_cast<uint8_t>(contentLength);
  std::memcpy(p, r.Msg_Content, contentLength);
  p += contentLength;
  // 3.0 ends with LinkID (20); 2.0 with the record's first 8 LinkID bytes.
  const size_t tail = lengths.v30 ? 20 : 8;
  std::memcpy(p, r.LinkID, tail);
  p += tail;
  *length = static_cast<size_t>(p - out);
  return 0;
}

}  // namespace relay
