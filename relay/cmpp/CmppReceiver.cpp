/*
 * Reads one PDU from the link, decodes it, and itself writes the answers expected for a gateway's
 * CMPP_TERMINATE, CMPP_ACTIVE_TEST and CMPP_DELIVER. The header and then the body are read through
 * a PduRead that may use the receiver's own stream buffer. A read failure or an impossible
 * Total_Length ends the call with its code, and is logged unless the stop flag is set. Each answer
 * is written under the send lock the receiver was given. When m_beforeAnswer is set, it can
 * withhold the answer to a cleanly decoded delivery.
 */
#include "relay/cmpp/CmppReceiver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/PduRead.h"
#include "platform/tick.h"
#include "relay/cmpp/CmppWire.h"

namespace relay {

CmppReceiver::CmppReceiver(CCmpp& codec, RelaySocket& socket, MySync& sendLock, const std::atomic<int32_t>& stopped,
                           LogFn log)
    : m_codec(codec), m_socket(socket), m_sendLock(sendLock), m_stopped(stopped), m_log(std::move(log)) {}

// Messages are cut at 1023 characters by vsnprintf; without a log function this does nothing.
void CmppReceiver::Log(const char* format, ...) {
  if (!m_log) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  m_log(text);
}

// Returns the socket-level result; the decode result is reported separately through *decodeResult.
int CmppReceiver::RecvSmgMsg(RecvBuffer* buffer, int* decodeResult, bool buffered) {
  *decodeResult = kDecodeOk;
  const int timeout = m_codec.SocketTimeout();
  const int handle = static_cast<int>(static_cast<unsigned int>(m_socket));

  uint8_t head[kHeaderLength];
  if (handle == 0 || static_cast<unsigned int>(m_socket) == TCPSocket::kInvalidSocket) {
    if (!m_stopped.load()) Log("ERROR|RECVHEAD|TCPSOCKET|SOCKET=%d|ERROR=%d;", handle, CCmpp::kErrNoSocket);
    return CCmpp::kErrNoSocket;
  }
  PduRead read(m_socket, timeout, false, buffered ? &m_stream : nullptr);
  int r = read.ReadHeader(reinterpret_cast<char*>(head), kHeaderLength);
  // A timeout is returned without logging.
  if (r == kResultTimeout) return r;
  if (r != 0) {
    if (!m_stopped.load()) Log("ERROR|RECVHEAD|TCPSOCKET|SOCKET=%d|ERROR=%d;", handle, r);
    return r;
  }
  CmppHeader h{wire::Get32(head), wire::Get32(head + 4), wire::Get32(head + 8)};
  buffer->header = h;
  // Accepts 12 to 4108 bytes (header plus kMaxBodyLength).
  if (h.Total_Length < static_cast<uint32_t>(kHeaderLength) || h.Total_Length > kMaxTotalLength) {
    // Cannot be held; the stream can no longer be trusted either.
    if (!m_stopped.load()) Log("ERROR|RECVHEAD|TCPSOCKET|SOCKET=%d|ERROR=%d;", handle, kErrBadTotalLength);
    return kErrBadTotalLength;
  }

  const size_t bodyLength = h.Total_Length - kHeaderLength;
  uint8_t body[kMaxBodyLength];
  r = read.ReadBody(reinterpret_cast<char*>(body), static_cast<int>(bodyLength));
  if (r != 0) {
    // The rest of a cut body would be read as the next header: the link must go.
    if (!m_stopped.load()) Log("ERROR|RECVBODY|SOCKET=%d|ERROR=%d;", handle, r);
    return r;
  }

  // The clock is read only for a delivery, because only DecodeDeliver uses the stamp.
  RecvStamp stamp;
  if (h.Command_Id == CMPP_DELIVER) {
    stamp.tick = platform::GetTickCount();
    stamp.time = platform::GetLocalTime();
  }
  bool bodyTaken = false;
  const int decoded = DecodePdu(h, body, bodyLength, m_codec.Lengths(), stamp, buffer, &bodyTaken);
  *decodeResult = decoded;

  // TERMINATE and ACTIVE_TEST are answered whatever DecodePdu returned.
  switch (h.Command_Id) {
    case CMPP_TERMINATE: {
      MyLockGuard g(m_sendLock);
      return m_codec.SendTerminateResp(m_socket, h.Sequence_Id);
    }
    case CMPP_ACTIVE_TEST: {
      MyLockGuard g(m_sendLock);
      return m_codec.SendActiveTestResp(m_socket, h.Sequence_Id);
    }
    case CMPP_DELIVER: {
      // A body the decoder refused still names its message in its first
      // 8 bytes: the answer echoes them, so the gateway can tell which one.
      static const uint8_t kNoMsgId[8] = {0};
      const uint8_t* msgId = bodyTaken ? buffer->body.deliver.Msg_Id : bodyLength >= 8 ? body : kNoMsgId;
      // Only a cleanly decoded delivery can be held back: no answer is written, kDeliverNotTaken
      // is reported and 0 is returned.
      if (decoded == kDecodeOk && m_beforeAnswer && !m_beforeAnswer(*buffer)) {
        *decodeResult = kDeliverNotTaken;
        return 0;
      }
      MyLockGuard g(m_sendLock);
      // The answer's Result is the decode code, so a bad Registered_Delivery is answered with 7.
      return m_codec.SendDeliverResp(m_socket, h.Sequence_Id, msgId, static_cast<uint32_t>(decoded));
    }
    // Answers and other commands get no reply from here.
    default:
      return 0;
  }
}

}  // namespace relay
