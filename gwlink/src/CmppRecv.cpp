// CCmpp's two readers: one PDU read, length-checked, decoded into the side's
// record and, where no decision of the owner is needed, answered at once.
#include <cstdio>
#include <cstring>

#include "CmppDecode.h"
#include "common/PduRead.h"
#include "Wire.h"
#include "gwlink/Cmpp.h"
#include "gwlink/Helpers.h"

namespace gwlink {

using namespace detail;

namespace {

// The header of a read PDU into either reader's record.
template <class Record>
void StoreHeader(Record* msg, const unsigned char* pdu) {
  msg->Total_Length = GetU32(pdu);
  msg->Command_Id = GetU32(pdu + 4);
  msg->Sequence_Id = GetU32(pdu + 8);
}

}  // namespace

// Reads one framed PDU into pdu, which must hold kCmppMaxPduLength bytes: the header first, then
// exactly Total_Length minus the header. It returns 0, the reader's error code, kTimeout without a
// report, or 4 when Total_Length cannot frame a PDU; a 4 leaves the header in pdu.
int CCmpp::ReadPdu(TCPSocket& sock, unsigned char* pdu, bool spSide, bool wholeWithinTimeout, PduStream* stream) {
  // The SP side prints its failures; the gateway side hands them to the log callback.
  auto report = [&](const char* text) {
    if (spSide) {
      std::fputs(text, stdout);
    } else if (m_pfnLog) {
      LogText(text);
    }
  };
  const int handle = static_cast<int>(sock.m_hSocket);
  PduRead read(sock, m_nTimeout, wholeWithinTimeout, stream);
  int r = read.ReadHeader(reinterpret_cast<char*>(pdu), kCmppHeaderLength);
  // A time-out is handed back silently, so the caller can count idle reads without a log line for
  // each.
  if (r == TCPSocket::kTimeout) return r;
  char text[160];
  if (r != 0) {
    std::snprintf(text, sizeof text, "接收出错与对方断开连接:SOCKET = %d, Errorcode = %d\n", handle, r);
    report(text);
    return r;
  }
  uint32_t total = GetU32(pdu);
  // The upper bound also keeps the body read inside pdu's buffer.
  if (total < kCmppHeaderLength || total > kCmppMaxPduLength) {
    // Nothing after this header can be framed any more: the owner drops the link.
    std::snprintf(text, sizeof text, "接收出错与对方断开连接:SOCKET = %d, Total_Length = %u\n", handle, total);
    report(text);
    return 4;
  }
  r = read.ReadBody(reinterpret_cast<char*>(pdu) + kCmppHeaderLength, static_cast<int>(total - kCmppHeaderLength));
  if (r != 0) {
    // The rest of a cut body would be read as the next header: the owner drops the link.
    std::snprintf(text, sizeof text, "接收出错与对方断开连接:SOCKET = %d, Errorcode = %d\n", handle, r);
    report(text);
    return r;
  }
  return 0;
}

int CCmpp::RecvSmgMsg(TCPSocket& sock, cmpp_smgtosp* msg, unsigned int& result) {
  return ReadSmgMsg(sock, msg, result, nullptr);
}

int CCmpp::RecvSmgMsgFrom(TCPSocket& sock, PduStream& stream, cmpp_smgtosp* msg, unsigned int& result) {
  return ReadSmgMsg(sock, msg, result, &stream);
}

// Reads one PDU from the gateway on the SP side and, for a TERMINATE, ACTIVE_TEST or DELIVER,
// answers it on the same socket. The return is the read's or the answer's result, and the decode
// result goes to `result`.
int CCmpp::ReadSmgMsg(TCPSocket& sock, cmpp_smgtosp* msg, unsigned int& result, PduStream* stream) {
  result = 0;
  unsigned char pdu[kCmppMaxPduLength];
  int r = ReadPdu(sock, pdu, true, false, stream);
  if (r == 4) StoreHeader(msg, pdu);  // the header was read: the owner may log what came
  if (r != 0) return r;
  const uint32_t total = GetU32(pdu);
  const uint32_t cmd = GetU32(pdu + 4);
  const uint32_t seq = GetU32(pdu + 8);
  // Traced before decoding, so a PDU that then fails its length check is still logged.
  if (m_pfnLog) TracePdu("SMG->SP:\r\n\t", pdu, total);
  StoreHeader(msg, pdu);
  // Stays zero unless DecodeDeliver passed its first length check.
  uint64_t deliverId = 0;
  switch (cmd) {
    case CMPP_TERMINATE:
    case CMPP_ACTIVE_TEST:
    case CMPP_TERMINATE_RESP:
      result = CheckHeaderOnly(total);
      break;
    case CMPP_ACTIVE_TEST_RESP:
      result = DecodeActiveTestResp(pdu, total, msg->Body.Active_Test_Resp);
      break;
    case CMPP_CONNECT_RESP:
      result = DecodeConnectResp(pdu, total, msg->Body.Connect_Resp);
      break;
    case CMPP_SUBMIT_RESP:
      result = DecodeSubmitResp(pdu, total, msg->Body.Submit_Resp);
      break;
    case CMPP_QUERY_RESP:
      result = DecodeQueryResp(pdu, total, msg->Body.Query_Resp);
      break;
    case CMPP_CANCEL_RESP:
      result = DecodeCancelResp(pdu, total, msg->Body.Cancel_Resp);
      break;
    case CMPP_DELIVER:
      result = DecodeDeliver(pdu, total, msg->Body.Deliver, 160, &deliverId);
      break;
    // An unknown command gives result 2 with return 0: the PDU has been consumed, nothing is
    // answered, and the stream stays framed.
    default:
      result = 2;
      return 0;
  }

  switch (cmd) {
    case CMPP_TERMINATE:
      return SendTerminateResp(sock, seq);
    case CMPP_ACTIVE_TEST:
      return SendActiveTestResp(sock, seq);
    case CMPP_DELIVER:
      // A DELIVER is answered whatever its result, and that result code goes back under the PDU's
      // own sequence.
      return SendDeliverResp(sock, seq, deliverId, result);
    default:
      return 0;
  }
}

int CCmpp::RecvSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result) {
  // The short form always answers automatically.
  return RecvSpMsg(sock, msg, result, true);
}

int CCmpp::RecvSpMsgFrom(TCPSocket& sock, PduStream& stream, cmpp_sptosmg* msg, unsigned int& result) {
  return ReadSpMsg(sock, msg, result, true, &stream);
}

int CCmpp::RecvSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result, bool answer) {
  return ReadSpMsg(sock, msg, result, answer, nullptr);
}

// The gateway-side twin of ReadSmgMsg. With answer false the whole PDU must arrive within one
// time-out and nothing is answered; HandleLogin reads the CMPP_CONNECT this way.
int CCmpp::ReadSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result, bool answer, PduStream* stream) {
  result = 0;
  unsigned char pdu[kCmppMaxPduLength];
  int r = ReadPdu(sock, pdu, false, !answer, stream);
  if (r == 4) StoreHeader(msg, pdu);  // the header was read: the owner may log what came
  if (r != 0) return r;
  const uint32_t total = GetU32(pdu);
  const uint32_t cmd = GetU32(pdu + 4);
  const uint32_t seq = GetU32(pdu + 8);
  if (m_pfnLog) TracePdu("SP->SMG:\r\n\t", pdu, total);
  StoreHeader(msg, pdu);
  // Decoded into a local so a failed decode leaves msg->Body.Query untouched. It is
  // zero-initialised, so after a failed decode the QUERY answer below carries zeros.
  cmpp_query query{};
  switch (cmd) {
    case CMPP_CONNECT:
      result = DecodeConnect(pdu, total, msg->Body.Connect);
      break;
    case CMPP_TERMINATE:
    case CMPP_ACTIVE_TEST:
    case CMPP_TERMINATE_RESP:
      result = CheckHeaderOnly(total);
      break;
    case CMPP_ACTIVE_TEST_RESP:
      result = DecodeActiveTestResp(pdu, total, msg->Body.Active_Test_Resp);
      break;
    case CMPP_QUERY:
      result = DecodeQuery(pdu, total, query);
      if (result == 0) msg->Body.Query = query;
      break;
    case CMPP_CANCEL:
      result = DecodeCancel(pdu, total, msg->Body.Cancel);
      break;
    case CMPP_DELIVER_RESP:
      result = DecodeDeliverResp(pdu, total, msg->Body.Deliver_Resp);
      break;
    case CMPP_SUBMIT:
      result = DecodeSubmit(pdu, total, msg->Body.Submit, true);
      break;
    default:
      result = 2;
      return 0;
  }
  // With answer false no PDU is answered, not even a TERMINATE.
  if (!answer) return 0;

  switch (cmd) {
    case CMPP_TERMINATE:
      return SendTerminateResp(sock, seq);
    case CMPP_SUBMIT: {
      // Every submit gets a new identifier, whatever its decode result.
      uint64_t id = hton64(GetMsgid());
      msg->Body.Submit.Msg_Id = id;
      // The answer carries the decode result, so a submit with a bad length still gets its
      // identifier back together with the 4.
      return SendSubmitResp(sock, seq, id, result);
    }
    case CMPP_QUERY: {
      // Query_Code has no terminator on the wire; the extra zero byte makes it a C string.
      char code[sizeof query.Query_Code + 1] = {0};
      std::memcpy(code, query.Query_Code, sizeof query.Query_Code);
      // Answered with the query's own type and code, no time and all counts zero.
      return SendQueryResp(sock, seq, nullptr, query.Query_Type, code, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    case CMPP_CANCEL:
      // Result 4 (wrong length) is answered with 1, any other result with 0.
      return SendCancelResp(sock, seq, result == 4 ? 1 : 0);
    case CMPP_ACTIVE_TEST:
      return SendActiveTestResp(sock, seq);
    default:
      return 0;
  }
}

}  // namespace gwlink
