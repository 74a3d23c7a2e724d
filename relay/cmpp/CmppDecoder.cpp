/*
 * Turns one received CMPP PDU body into the receive buffer's record for its command, taking every
 * length check from the CmppLengths of the link's version. DecodePdu stores the header, checks the
 * body length its command requires and fills the matching member of the buffer's body.
 * CMPP_DELIVER goes to DecodeDeliver, which separates MOs from status reports by
 * Registered_Delivery and stamps the record with the caller's tick and formatted local time.
 */
#include "relay/cmpp/CmppDecoder.h"

#include <cstring>

#include "relay/cmpp/CmppWire.h"

namespace relay {
namespace {

// Writes exactly `width` digits from right to left, zero-padded and dropping higher digits: 7 at
// width 2 gives "07", 123 at width 2 gives "23".
inline void Digits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Status and Result take 4 bytes in 3.0 and one byte in 2.0.
inline uint32_t Widened(const uint8_t* p, const CmppLengths& t) { return t.v30 ? wire::Get32(p) : uint32_t{*p}; }

int DecodeDeliver(const uint8_t* b, size_t len, const CmppLengths& t, const RecvStamp& stamp, DeliverRecord& d,
                  bool* bodyTaken) {
  // The body must be exactly the fixed part plus Msg_Length; for 3.0 with Msg_Length 70 that is 97
  // + 70 = 167 bytes. *bodyTaken becomes true only after both checks pass.
  if (len < t.deliverFixedBody) return kDecodeBadLength;
  const uint32_t msgLength = b[t.deliverMsgLengthPos];
  if (len != t.deliverFixedBody + msgLength) return kDecodeBadLength;
  *bodyTaken = true;

  const size_t tw = t.terminalWidth;
  std::memcpy(d.Msg_Id, b, 8);
  wire::GetText(d.Dest_Id, b + 8, 21);
  wire::GetText(d.Service_Id, b + 29, 10);
  d.TP_pid = b[39];
  d.TP_udhi = b[40];
  d.Msg_Fmt = b[41];
  wire::GetText(d.Src_terminal_Id, b + 42, tw);
  // Tracing the offsets: in 3.0, pos = 42 + 32 = 74 (terminal type), 75 (Registered_Delivery), 76
  // (length byte); in 2.0 it is 63, then 64. These match deliverMsgLengthPos.
  size_t pos = 42 + tw;
  d.Src_terminal_type = t.v30 ? b[pos++] : 0;
  d.Registered_Delivery = b[pos++];
  d.Msg_Length = msgLength;
  ++pos;  // the length byte itself
  const uint8_t* content = b + pos;

  int result = kDecodeOk;
  if (d.Registered_Delivery == 0) {
    // An MO keeps at most kKeptMoContent (160) content bytes, while Msg_Length still records the
    // full length of up to 255.
    std::memcpy(d.Msg_Content, content, msgLength < kKeptMoContent ? msgLength : kKeptMoContent);
  } else if (d.Registered_Delivery == 1) {
    // A report body is 8 + 7 + 10 + 10 + tw + 4 bytes, which gives 71 for 3.0 and 60 for 2.0.
    if (msgLength == t.reportLength) {
      StatusReportRecord& r = d.Report();
      std::memcpy(r.Msg_Id, content, 8);
      wire::GetText(r.Stat, content + 8, 7);
      wire::GetText(r.Submit_time, content + 15, 10);
      wire::GetText(r.Done_time, content + 25, 10);
      wire::GetText(r.Dest_terminal_Id, content + 35, tw);
      r.SMSC_sequence = wire::Get32(content + 35 + tw);
    } else {
      // The record's other fields are still filled and *bodyTaken stays true, so the caller can
      // echo the Msg_Id.
      result = kDecodeBadLength;
    }
  } else {
    result = kDecodeBadRegisteredDelivery;
  }
  // The 3.0 LinkID is the last 20 bytes of the body, right after the content; the 8 reserved bytes
  // of 2.0 are not read.
  if (t.v30) wire::GetText(d.LinkID, content + msgLength, 20);
  // Stamped whatever the result, so even a refused delivery carries its receive time.
  d.RecvTick = stamp.tick;
  FormatRecvTime(stamp.time, d.RecvTime);
  return result;
}

}  // namespace

// The separators sit at fixed positions 4, 7, 10, 13 and 16.
void FormatRecvTime(const platform::LocalTime& t, char out[20]) {
  Digits(out, t.year, 4);
  out[4] = '-';
  Digits(out + 5, t.month, 2);
  out[7] = '-';
  Digits(out + 8, t.day, 2);
  out[10] = ' ';
  Digits(out + 11, t.hour, 2);
  out[13] = ':';
  Digits(out + 14, t.minute, 2);
  out[16] = ':';
  Digits(out + 17, t.second, 2);
  out[19] = '\0';
}

int DecodePdu(const CmppHeader& header, const uint8_t* body, size_t bodyLength, const CmppLengths& t,
              const RecvStamp& stamp, RecvBuffer* out, bool* bodyTaken) {
  *bodyTaken = false;
  // The header is stored before any check, so it is there even when decoding fails.
  out->header = header;
  switch (header.Command_Id) {
    case CMPP_CONNECT_RESP: {
      // The body is Status + 16 authenticator bytes + Version: 4 + 16 + 1 = 21 in 3.0, and 1 + 16
      // + 1 = 18 in 2.0.
      if (bodyLength != t.connectRespBody) return kDecodeBadLength;
      ConnectRespRecord& c = out->body.connectResp;
      c.Status = Widened(body, t);
      std::memcpy(c.AuthenticationISMG, body + t.statusWidth, 16);
      c.AuthenticationISMG[16] = 0;
      c.Version = body[t.statusWidth + 16];
      return kDecodeOk;
    }
    case CMPP_SUBMIT_RESP: {
      // Msg_Id (8) plus Result gives 12 or 9. The header's Sequence_Id is what ties the answer to
      // its submit.
      if (bodyLength != t.submitRespBody) return kDecodeBadLength;
      SubmitAnswer& a = out->body.submitResp;
      std::memcpy(a.Msg_Id, body, 8);
      a.Result = Widened(body + 8, t);
      a.Sequence_Id = header.Sequence_Id;
      return kDecodeOk;
    }
    case CMPP_ACTIVE_TEST_RESP:
      if (bodyLength != 1) return kDecodeBadLength;
      out->body.activeTestReserved = body[0];
      return kDecodeOk;
    case CMPP_TERMINATE_RESP:
    case CMPP_TERMINATE:
    case CMPP_ACTIVE_TEST:
      return bodyLength == 0 ? kDecodeOk : kDecodeBadLength;
    case CMPP_DELIVER:
      return DecodeDeliver(body, bodyLength, t, stamp, out->body.deliver, bodyTaken);
    // Commands the relay does not expect to receive, CMPP_CONNECT among them, are not decoded.
    default:
      return kDecodeUnknownCommand;
  }
}

}  // namespace relay
