/*
 * Turns a received CMPP 3.0 PDU, header included, into its body record after checking that the
 * total length fits the command's layout. Fixed-size bodies must match one exact length and are
 * read at fixed offsets, four-byte numbers through GetU32 and eight-byte identifiers through
 * GetWire64. SUBMIT and DELIVER first read the counts that size them, then require the length to
 * equal the fixed part plus those counts. The checks at the top of each function return before
 * `out` is written.
 */
#include "CmppDecode.h"

#include <algorithm>
#include <cstring>

#include "Wire.h"

namespace gwlink::detail {

namespace {
// Traced through DecodeSubmit: content starts at 143 + 32 * n and LinkID's 20 bytes follow it, so
// 143 + 20 = 163 is the total length with no destinations and no content.
constexpr uint32_t kSubmitFixed = 163;   // 3.0 CMPP_SUBMIT without destinations and content
// Likewise for DELIVER: content starts at 89 and 20 LinkID bytes follow it, so 89 + 20 = 109.
constexpr uint32_t kDeliverFixed = 109;  // 3.0 CMPP_DELIVER without content
constexpr uint32_t kReportLength = sizeof(cmpp_status_report);
}  // namespace

// A header-only PDU is exactly the 12 header bytes; any other length gives 4.
unsigned CheckHeaderOnly(uint32_t length) { return length == 12 ? 0 : 4; }

unsigned DecodeConnect(const unsigned char* pdu, uint32_t length, cmpp_connect& out) {
  if (length != 39) return 4;
  // The raw copy fills the record from offset 12 on; only Timestamp is then reread with GetU32
  // from offset 35.
  std::memcpy(&out, pdu + 12, sizeof out);
  out.Timestamp = GetU32(pdu + 35);
  return 0;
}

unsigned DecodeConnectResp(const unsigned char* pdu, uint32_t length, cmpp_connect_resp& out) {
  if (length != 33) return 4;
  out.Status = GetU32(pdu + 12);
  std::memcpy(out.AuthenticationISMG, pdu + 16, 16);
  out.Version = pdu[32];
  return 0;
}

unsigned DecodeSubmitResp(const unsigned char* pdu, uint32_t length, cmpp_submit_resp& out) {
  if (length != 24) return 4;
  out.Msg_Id = GetWire64(pdu + 12);
  out.Result = GetU32(pdu + 20);
  return 0;
}

unsigned DecodeDeliverResp(const unsigned char* pdu, uint32_t length, cmpp_deliver_resp& out) {
  if (length != 24) return 4;
  out.Msg_Id = GetWire64(pdu + 12);
  out.Result = GetU32(pdu + 20);
  return 0;
}

unsigned DecodeQuery(const unsigned char* pdu, uint32_t length, cmpp_query& out) {
  if (length != 39) return 4;
  // Taken as raw bytes: no field is converted.
  std::memcpy(&out, pdu + 12, sizeof out);
  return 0;
}

unsigned DecodeQueryResp(const unsigned char* pdu, uint32_t length, cmpp_query_resp& out) {
  if (length != 63) return 4;
  std::memcpy(out.Time, pdu + 12, 8);
  out.Query_Type = pdu[20];
  std::memcpy(out.Query_Code, pdu + 21, 10);
  out.MT_TLMsg = GetU32(pdu + 31);
  out.MT_Tlusr = GetU32(pdu + 35);
  out.MT_Scs = GetU32(pdu + 39);
  out.MT_WT = GetU32(pdu + 43);
  out.MT_FL = GetU32(pdu + 47);
  out.MO_Scs = GetU32(pdu + 51);
  out.MO_WT = GetU32(pdu + 55);
  out.MO_FL = GetU32(pdu + 59);
  return 0;
}

unsigned DecodeCancel(const unsigned char* pdu, uint32_t length, cmpp_cancel& out) {
  if (length != 20) return 4;
  out.Msg_Id = GetWire64(pdu + 12);
  return 0;
}

unsigned DecodeCancelResp(const unsigned char* pdu, uint32_t length, cmpp_cancel_resp& out) {
  if (length != 16) return 4;
  out.Success_Id = GetU32(pdu + 12);
  return 0;
}

unsigned DecodeActiveTestResp(const unsigned char* pdu, uint32_t length, cmpp_active_test_resp& out) {
  if (length != 13) return 4;
  out.Reserved = pdu[12];
  return 0;
}

unsigned DecodeSubmit(const unsigned char* pdu, uint32_t length, cmpp_submit& out, bool refuseLongContent) {
  if (length < 141) return 4;  // too short to hold DestUsr_tl
  // Each destination named by this count takes 32 bytes.
  uint32_t n = pdu[140];
  if (n < 1 || n > 100) return 1;
  // Msg_Length follows the destinations and the one-byte Dest_terminal_type. With n = 2 it is at
  // 142 + 64 = 206, and a PDU with 20 content bytes must then be 163 + 64 + 20 = 247 bytes long.
  uint32_t lengthAt = 142 + 32 * n;
  // Checked before pdu[lengthAt] is read, so the read stays inside the PDU.
  if (length <= lengthAt) return 4;
  uint32_t msgLength = pdu[lengthAt];
  if (length != kSubmitFixed + 32 * n + msgLength) return 4;
  if (refuseLongContent && msgLength > sizeof out.Msg_Content) return 4;
  // Msg_Id up to the destinations lie in the record as on the wire.
  std::memcpy(&out, pdu + 12, offsetof(cmpp_submit, Dest_terminal_Id) + 32 * n);
  out.Dest_terminal_type = pdu[141 + 32 * n];
  out.Msg_Length = static_cast<unsigned char>(msgLength);
  // Without refuseLongContent a longer content is cut to the record's buffer, while Msg_Length
  // keeps the wire value.
  std::memcpy(out.Msg_Content, pdu + 143 + 32 * n, std::min<uint32_t>(msgLength, sizeof out.Msg_Content));
  // LinkID is located from the full wire length, not from the number of bytes kept.
  std::memcpy(out.LinkID, pdu + 143 + 32 * n + msgLength, 20);
  return 0;
}

unsigned DecodeDeliver(const unsigned char* pdu, uint32_t length, cmpp_deliver& out, unsigned maxContent,
                       uint64_t* answerMsgId) {
  *answerMsgId = 0;
  // 89 bytes are needed to reach Msg_Length at offset 88.
  if (length < 89) return 4;
  uint32_t msgLength = pdu[88];
  if (length != kDeliverFixed + msgLength) return 4;
  // Copies every field before the content raw, so answerMsgId gets Msg_Id as it lay on the wire.
  std::memcpy(&out, pdu + 12, offsetof(cmpp_deliver, Msg_Content));
  *answerMsgId = out.Msg_Id;
  unsigned result = 0;
  const unsigned char* content = pdu + 89;
  switch (pdu[87]) {
    case 0:
      // For example, msgLength 200 with maxContent 160 keeps 160 bytes; the cap of 256 applies
      // whatever maxContent is.
      std::memcpy(out.Msg_Content, content, std::min<uint32_t>(msgLength, std::min<unsigned>(maxContent, 256)));
      break;
    case 1:
      // A status report must be exactly the report record's size; it is then copied raw and only
      // SMSC_sequence is reread with GetU32.
      if (msgLength != kReportLength) {
        result = 4;
      } else {
        std::memcpy(&out.Status_Report, content, kReportLength);
        out.Status_Report.SMSC_sequence = GetU32(content + offsetof(cmpp_status_report, SMSC_sequence));
      }
      break;
    default:
      // Registered_Delivery other than 0 or 1: the header fields and LinkID are still filled.
      result = 7;
      break;
  }
  // Runs for every outcome of the switch; the total length check has already shown that the 20
  // bytes are present.
  std::memcpy(out.LinkID, content + msgLength, 20);
  return result;
}

}  // namespace gwlink::detail
