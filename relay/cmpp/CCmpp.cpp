/*
 * Builds each CMPP PDU with the encoder in a zeroed stack buffer and sends it on the caller's
 * socket, counting every byte it tries to send. Submits can be built apart from sending, so a
 * sender can pack several into one SendPdus call. Encoder refusals go through CodecLog, which uses
 * the owner's callback when set and otherwise the service log. Sequence ids come from one atomic
 * counter shared by all instances.
 */
#include "relay/cmpp/CCmpp.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/wsaerror.h"

#include "relay/cmpp/CmppEncoder.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

// Starts at 1 so the first id drawn is 1.
std::atomic<uint32_t> g_sequence{1};

using BuildBuffer = std::array<uint8_t, kBuildBufferSize>;

}  // namespace

CCmpp::CCmpp(uint8_t version) : m_version(version), m_lengths(CmppLengths::For(version)) {}

CCmpp::~CCmpp() = default;

// fetch_add returns the value before the increment, so calls yield 1, 2, 3...; relaxed order
// suffices because callers only need distinct numbers.
uint32_t CCmpp::IncreaseSeqId() { return g_sequence.fetch_add(1, std::memory_order_relaxed); }

void CCmpp::CodecLog(const char* format, ...) {
  // vsnprintf cuts longer text to 1023 characters and always terminates the buffer.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (m_codecLog)
    m_codecLog(text);
  else
    LogText(kLogError, "cmpp", text);
}

int CCmpp::SendBuilt(TCPSocket& socket, const uint8_t* pdu, size_t length) {
  // The socket converts to its handle as an unsigned int.
  const unsigned int handle = socket;
  // Handle 0 is "no socket": never let a PDU reach descriptor 0.
  if (handle == 0 || handle == TCPSocket::kInvalidSocket) return kErrNoSocket;
  const int r = socket.Send(reinterpret_cast<const char*>(pdu), static_cast<int>(length), m_socketTimeout);
  // Counted even when it failed part way: the count bounds what the socket may hold.
  m_bytesSent.fetch_add(length, std::memory_order_relaxed);
  return r;
}

int CCmpp::SendPdus(TCPSocket& socket, const uint8_t* pdus, size_t length, size_t* sent) {
  *sent = 0;
  const unsigned int handle = socket;
  if (handle == 0 || handle == TCPSocket::kInvalidSocket) return kErrNoSocket;
  // One call without waiting tells how much the socket took; usually all.
  ssize_t n;
  do {
    // MSG_DONTWAIT makes this first try return at once with whatever fits. MSG_NOSIGNAL turns a
    // closed peer into EPIPE instead of a SIGPIPE that would end the process. Only EINTR is
    // retried.
    n = ::send(static_cast<int>(handle), pdus, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) *sent = static_cast<size_t>(n);
  int r = 0;
  if (*sent < length) {
    // A real error is returned as mapped. A full socket (EAGAIN) or a short write falls to the
    // waiting Send for the rest. For example, with 3000 bytes and 2000 taken, Send gets the last
    // 1000 from offset 2000.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      r = platform::WSAGetLastError();
    else
      r = socket.Send(reinterpret_cast<const char*>(pdus + *sent), static_cast<int>(length - *sent), m_socketTimeout);
    // Only full success raises *sent to length; on failure it keeps what the first call took.
    if (r == 0) *sent = length;
  }
  // The whole length is counted whatever was sent, as SendBuilt does.
  m_bytesSent.fetch_add(length, std::memory_order_relaxed);
  return r;
}

int CCmpp::Refused(const char* what, int code) {
  // A too-large PDU gets a message naming the buffer limit; any other refusal is logged as an
  // invalid argument.
  if (code == kErrPduTooLarge)
    CodecLog("ERROR|%s|PDU larger than %d bytes, not sent|ERROR=%d;", what, kBuildBufferSize, code);
  else
    CodecLog("ERROR|%s|invalid argument, not sent|ERROR=%d;", what, code);
  return code;
}

int CCmpp::SendConnect(TCPSocket& socket, uint32_t sequenceId, uint8_t version, const char* loginName,
                       const char* secret) {
  return SendConnect(socket, sequenceId, version, loginName, secret, platform::GetLocalTime());
}

int CCmpp::SendConnect(TCPSocket& socket, uint32_t sequenceId, uint8_t version, const char* loginName,
                       const char* secret, const platform::LocalTime& now) {
  BuildBuffer buf{};
  size_t len = 0;
  int r = EncodeConnect(buf.data(), buf.size(), sequenceId, version, loginName, secret, now, &len);
  // This code is logged as an over-long secret, with the limit, and returned without going through
  // Refused.
  if (r == kErrBadArgument) {
    // The secret itself never reaches the log.
    CodecLog("ERROR|SendConnect|shared secret longer than %d characters, login refused;", kMaxSecretLength);
    return r;
  }
  if (r != 0) return Refused("SendConnect", r);
  return SendBuilt(socket, buf.data(), len);
}

int CCmpp::SendTerminate(TCPSocket& socket, uint32_t sequenceId) {
  BuildBuffer buf{};
  size_t len = 0;
  EncodeHeaderOnly(buf.data(), buf.size(), CMPP_TERMINATE, sequenceId, &len);
  return SendBuilt(socket, buf.data(), len);
}

int CCmpp::BuildSubmit(BuiltPdu& pdu, uint32_t sequenceId, const SubmitRecord& record) {
  return BuildSubmitInto(pdu.bytes.data(), pdu.bytes.size(), sequenceId, record, &pdu.length);
}

int CCmpp::BuildSubmitInto(uint8_t* out, size_t capacity, uint32_t sequenceId, const SubmitRecord& record,
                           size_t* length) {
  *length = 0;
  // Capacity is capped at kBuildBufferSize, so a larger caller buffer still never receives a PDU
  // longer than the fixed buffer could hold.
  const int r = EncodeSubmit(out, std::min<size_t>(capacity, kBuildBufferSize), m_lengths, sequenceId, record, length);
  if (r != 0)
    CodecLog("ERROR|SendSubmit|SUBMITID=%u|DESTUSR_TL=%u|MSG_LENGTH=%u|PDU larger than %d bytes, not sent|ERROR=%d;",
             record.SubmitID, static_cast<unsigned>(record.DestUsr_tl), record.Msg_Length, kBuildBufferSize, r);
  return r;
}

int CCmpp::SendSubmit(TCPSocket& socket, uint32_t sequenceId, const SubmitRecord& record) {
  BuiltPdu pdu;
  const int r = BuildSubmit(pdu, sequenceId, record);
  // A refused build is returned as is and nothing is sent.
  return r != 0 ? r : SendPdu(socket, pdu);
}

int CCmpp::SendDeliverResp(TCPSocket& socket, uint32_t sequenceId, const uint8_t msgId[8], uint32_t result) {
  BuildBuffer buf{};
  size_t len = 0;
  // Uses the connection's version lengths, since the response layout depends on them.
  EncodeDeliverResp(buf.data(), buf.size(), m_lengths, sequenceId, msgId, result, &len);
  return SendBuilt(socket, buf.data(), len);
}

int CCmpp::SendActiveTest(TCPSocket& socket, uint32_t sequenceId) {
  BuildBuffer buf{};
  size_t len = 0;
  EncodeHeaderOnly(buf.data(), buf.size(), CMPP_ACTIVE_TEST, sequenceId, &len);
  return SendBuilt(socket, buf.data(), len);
}

int CCmpp::SendTerminateResp(TCPSocket& socket, uint32_t sequenceId) {
  BuildBuffer buf{};
  size_t len = 0;
  EncodeHeaderOnly(buf.data(), buf.size(), CMPP_TERMINATE_RESP, sequenceId, &len);
  return SendBuilt(socket, buf.data(), len);
}

int CCmpp::SendActiveTestResp(TCPSocket& socket, uint32_t sequenceId) {
  BuildBuffer buf{};
  size_t len = 0;
  EncodeActiveTestResp(buf.data(), buf.size(), sequenceId, &len);
  return SendBuilt(socket, buf.data(), len);
}

}  // namespace relay
