/*
 * Decodes the CMPP PDUs the gateway receives and encodes those it sends, with every integer
 * big-endian. The Layout argument chooses between 3.0 and the older layout, which differ in Status
 * width, terminal-id width and a few extra 3.0 fields. Decoders check the length before reading
 * and return kDecodeOk or an error code; encoders go through Writer, which writes a 12-byte header
 * and patches its length last.
 */
#include "tools/testgw/GwPdu.h"

#include <algorithm>
#include <cstring>

namespace testgw {

namespace {

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A fixed-width text field: its characters up to the first zero byte.
std::string GetText(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Appends fields in wire order; the header's length is patched by Finish.
class Writer {
 public:
  Writer(uint32_t commandId, uint32_t seq) {
    Put32(0);
    Put32(commandId);
    Put32(seq);
  }
  void Put8(uint8_t v) { m_buf.push_back(v); }
  void Put32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) m_buf.push_back(static_cast<uint8_t>(v >> s));
  }
  // 4 bytes in 3.0, 1 byte in 2.0.
  void PutStatus(Layout l, uint32_t v) {
    if (l == Layout::V30)
      Put32(v);
    else
      Put8(static_cast<uint8_t>(v));
  }
  void PutBytes(const uint8_t* p, size_t n) { m_buf.insert(m_buf.end(), p, p + n); }
  // Left-aligned, cut to the width, zero-filled.
  void PutText(const std::string& s, size_t width) {
    size_t n = std::min(s.size(), width);
    m_buf.insert(m_buf.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    m_buf.insert(m_buf.end(), width - n, 0);
  }
  void PutZeros(size_t n) { m_buf.insert(m_buf.end(), n, 0); }
  std::vector<uint8_t> Finish() {
    uint32_t len = static_cast<uint32_t>(m_buf.size());
    // Total_Length counts the header too, so a 16-byte PDU gets 00 00 00 10. The buffer is moved
    // out, so Finish is the Writer's last call.
    for (int i = 0; i < 4; ++i) m_buf[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    return std::move(m_buf);
  }

 private:
  std::vector<uint8_t> m_buf;
};

}  // namespace

Header DecodeHeader(const uint8_t header[12]) {
  Header h;
  h.Total_Length = Get32(header);
  h.Command_Id = Get32(header + 4);
  h.Sequence_Id = Get32(header + 8);
  return h;
}

int DecodeConnect(const uint8_t* pdu, size_t length, ConnectPdu* out) {
  // 39 bytes: 12 of header, 6 of Source_Addr, 16 of AuthenticationSource, 1 of Version and 4 of
  // Timestamp.
  if (length != 39) return kDecodeBadLength;
  out->Source_Addr = GetText(pdu + 12, 6);
  std::memcpy(out->AuthenticationSource, pdu + 18, 16);
  out->Version = pdu[34];
  out->Timestamp = Get32(pdu + 35);
  return kDecodeOk;
}

int DecodeSubmit(Layout layout, const uint8_t* pdu, size_t length, SubmitPdu* out) {
  const bool v3 = layout == Layout::V30;
  const size_t tw = TerminalWidth(layout);
  // Offsets of the fields whose place depends on the version.
  const size_t fixedEnd = v3 ? 141 : 129;  // first destination
  if (length < fixedEnd) return kDecodeBadLength;
  // fixedEnd is the size of the header and the fields up to DestUsr_tl, which sits at fixedEnd - 1
  // and gives the number of destinations.
  const uint8_t n = pdu[fixedEnd - 1];
  if (n < 1 || n > kMaxDestinations) return kDecodeBadDestCount;
  // The message length follows the destinations, and in 3.0 also Dest_terminal_type; e.g. in 3.0
  // with two destinations of width tw, Msg_Length sits at 142 + 2*tw.
  const size_t destEnd = fixedEnd + n * tw;
  const size_t lenAt = destEnd + (v3 ? 1 : 0);
  if (length < lenAt + 1) return kDecodeBadLength;
  const uint8_t L = pdu[lenAt];
  // After the content, 3.0 carries LinkID (20 bytes) and the older layout 8 bytes that are not
  // read; the total must match exactly, so one byte too many or too few gives kDecodeBadLength.
  const size_t tail = v3 ? 20 : 8;
  if (length != lenAt + 1 + L + tail) return kDecodeBadLength;

  std::memcpy(out->Msg_Id, pdu + 12, 8);
  out->Pk_total = pdu[20];
  out->Pk_number = pdu[21];
  out->Registered_Delivery = pdu[22];
  out->Msg_Level = pdu[23];
  out->Service_Id = GetText(pdu + 24, 10);
  out->Fee_UserType = pdu[34];
  out->Fee_terminal_Id = GetText(pdu + 35, tw);
  size_t p = 35 + tw;
  out->Fee_terminal_type = v3 ? pdu[p++] : 0;
  out->TP_pid = pdu[p++];
  out->TP_udhi = pdu[p++];
  out->Msg_Fmt = pdu[p++];
  out->Msg_Src = GetText(pdu + p, 6);
  p += 6;
  out->FeeType = GetText(pdu + p, 2);
  p += 2;
  out->FeeCode = GetText(pdu + p, 6);
  p += 6;
  out->Valid_Time = GetText(pdu + p, 17);
  p += 17;
  out->At_Time = GetText(pdu + p, 17);
  p += 17;
  out->Src_Id = GetText(pdu + p, 21);
  p += 21;
  ++p;  // DestUsr_tl
  out->Dest_terminal_Id.clear();
  for (unsigned i = 0; i < n; ++i, p += tw) out->Dest_terminal_Id.push_back(GetText(pdu + p, tw));
  out->Dest_terminal_type = v3 ? pdu[p++] : 0;
  ++p;  // Msg_Length
  // L is bounded by the exact-length check above, so the copy stays inside the PDU.
  out->Msg_Content.assign(pdu + p, pdu + p + L);
  p += L;
  out->LinkID = v3 ? GetText(pdu + p, 20) : std::string();
  return kDecodeOk;
}

int DecodeDeliverResp(Layout layout, const uint8_t* pdu, size_t length, DeliverRespPdu* out) {
  // 24 bytes in 3.0 (header, Msg_Id, four-byte Result) and 21 in the older layout, where Result is
  // one byte.
  if (length != (layout == Layout::V30 ? 24u : 21u)) return kDecodeBadLength;
  std::memcpy(out->Msg_Id, pdu + 12, 8);
  out->Result = layout == Layout::V30 ? Get32(pdu + 20) : pdu[20];
  return kDecodeOk;
}

int DecodeQuery(const uint8_t* pdu, size_t length, uint8_t* queryType, std::string* queryCode) {
  // 39 bytes: the header, 8 of Time, Query_Type at 20, 10 of Query_Code at 21 and 8 more that are
  // not read.
  if (length != 39) return kDecodeBadLength;
  *queryType = pdu[20];
  *queryCode = GetText(pdu + 21, 10);
  return kDecodeOk;
}

std::vector<uint8_t> EncodeConnectResp(Layout layout, uint32_t seq, uint32_t status, const uint8_t ismg[16],
                                       uint8_t version) {
  Writer w(CMPP_CONNECT_RESP, seq);
  w.PutStatus(layout, status);
  w.PutBytes(ismg, 16);
  w.Put8(version);
  return w.Finish();
}

std::vector<uint8_t> EncodeSubmitResp(Layout layout, uint32_t seq, const uint8_t msgId[8], uint32_t result) {
  Writer w(CMPP_SUBMIT_RESP, seq);
  w.PutBytes(msgId, 8);
  w.PutStatus(layout, result);
  return w.Finish();
}

std::vector<uint8_t> EncodeDeliver(Layout layout, uint32_t seq, const DeliverPdu& d) {
  // Msg_Length is one byte, so longer content yields an empty vector instead of a PDU.
  if (d.Msg_Content.size() > 255) return {};
  const bool v3 = layout == Layout::V30;
  Writer w(CMPP_DELIVER, seq);
  w.PutBytes(d.Msg_Id, 8);
  w.PutText(d.Dest_Id, 21);
  w.PutText(d.Service_Id, 10);
  w.Put8(d.TP_pid);
  w.Put8(d.TP_udhi);
  w.Put8(d.Msg_Fmt);
  w.PutText(d.Src_terminal_Id, TerminalWidth(layout));
  if (v3) w.Put8(d.Src_terminal_type);
  w.Put8(d.Registered_Delivery);
  w.Put8(static_cast<uint8_t>(d.Msg_Content.size()));
  w.PutBytes(d.Msg_Content.data(), d.Msg_Content.size());
  // 3.0 ends with LinkID; the older layout ends with 8 zero bytes.
  if (v3)
    w.PutText(d.LinkID, 20);
  else
    w.PutZeros(8);
  return w.Finish();
}

std::vector<uint8_t> EncodeStatusReport(Layout layout, const StatusReport& r) {
  // Writer always writes a header, so a zero one is written here and cut off after Finish; only
  // the body is returned.
  Writer w(0, 0);  // only the body is kept
  w.PutBytes(r.Msg_Id, 8);
  w.PutText(r.Stat, 7);
  w.PutText(r.Submit_time, 10);
  w.PutText(r.Done_time, 10);
  w.PutText(r.Dest_terminal_Id, TerminalWidth(layout));
  w.Put32(r.SMSC_sequence);
  std::vector<uint8_t> all = w.Finish();
  return std::vector<uint8_t>(all.begin() + kHeaderLength, all.end());
}

std::vector<uint8_t> EncodeHeaderOnly(uint32_t commandId, uint32_t seq) { return Writer(commandId, seq).Finish(); }

std::vector<uint8_t> EncodeActiveTestResp(uint32_t seq) {
  Writer w(CMPP_ACTIVE_TEST_RESP, seq);
  // The body is a single zero byte.
  w.Put8(0);
  return w.Finish();
}

std::vector<uint8_t> EncodeQueryResp(uint32_t seq, uint8_t queryType, const std::string& queryCode) {
  Writer w(CMPP_QUERY_RESP, seq);
  w.PutZeros(8);  // Time
  w.Put8(queryType);
  w.PutText(queryCode, 10);
  // Time and the eight four-byte counters are all zero, giving 63 bytes in total.
  w.PutZeros(8 * 4);  // the eight counters
  return w.Finish();
}

std::vector<uint8_t> EncodeCancelResp(uint32_t seq, uint32_t successId) {
  Writer w(CMPP_CANCEL_RESP, seq);
  w.Put32(successId);
  return w.Finish();
}

}  // namespace testgw
