// The receive half of a gateway connection: RecvSmgMsg reads one PDU, checks
// its length for the connection's version, decodes it, and answers
// CMPP_TERMINATE, CMPP_ACTIVE_TEST and CMPP_DELIVER itself under the
// connection's send lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "common/MySync.h"
#include "common/PduRead.h"
#include "relay/cmpp/CCmpp.h"
#include "relay/cmpp/CmppDecoder.h"
#include "relay/cmpp/RelaySocket.h"

namespace relay {

// Result of a header whose Total_Length lies outside 12 ... 4108: the link is
// treated as broken, like a failed header read.
inline constexpr int kErrBadTotalLength = 10040;  // WSAEMSGSIZE
// Decode result of a CMPP_DELIVER the connection did not take (see
// SetBeforeAnswer): left unanswered, and not to be handed on.
inline constexpr int kDeliverNotTaken = -2;

class CmppReceiver {
 public:
  using LogFn = std::function<void(const char* text)>;
  // Called with a well-formed CMPP_DELIVER before it is acknowledged. False:
  // the connection does not take it: it is not answered, and RecvSmgMsg
  // reports kDeliverNotTaken as its decode result.
  using BeforeAnswerFn = std::function<bool(RecvBuffer& buffer)>;
  void SetBeforeAnswer(BeforeAnswerFn fn) { m_beforeAnswer = std::move(fn); }
  // Runs before a buffered read waits for the socket (PduStream::SetWaitHook).
  void SetBeforeWait(PduStream::WaitHook fn) { m_stream.SetWaitHook(std::move(fn)); }

  // Everything is borrowed from the connection and must outlive the receiver.
  CmppReceiver(CCmpp& codec, RelaySocket& socket, MySync& sendLock, const std::atomic<int32_t>& stopped,
               LogFn log);

  // 0 a PDU was read (its decode result in *decodeResult; when an answer was
  // sent, the answer's send result); 5 nothing within the time-out; 10060 a
  // PDU that began but did not arrive whole within one time-out; -1 the peer
  // closed; 10040 a Total_Length out of range; else the socket error. Every
  // result but 0 and 5 leaves the stream unframed: the caller logs in again.
  // buffered: read through the link's stream, so that one read of the socket
  // serves every PDU that has arrived (the receive loop); without it not a
  // byte past the PDU is read (a login's answer).
  int RecvSmgMsg(RecvBuffer* buffer, int* decodeResult, bool buffered = false);
  // A new socket: what was read of the last one is dropped.
  void DropBuffered() { m_stream.Drop(); }
  // The next buffered read is served without waiting.
  bool HoldsWholePdu() const { return m_stream.HoldsWholePdu(); }

 private:
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  CCmpp& m_codec;
  RelaySocket& m_socket;
  MySync& m_sendLock;
  const std::atomic<int32_t>& m_stopped;
  LogFn m_log;
  BeforeAnswerFn m_beforeAnswer;
  // Bytes read past the last PDU. Only the thread that reads the socket
  // touches it: the receive thread while it runs, else the thread logging in,
  // which drops it with the old socket before it reads the new one.
  PduStream m_stream;
};

}  // namespace relay
