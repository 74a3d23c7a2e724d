/*
 * Reads CMPP PDUs off one SP socket and serialises every write to it. ReadPdu blocks in poll until
 * data arrives, then reads the 12-byte header and the body, each under a per-PDU time-out. Send,
 * Shutdown, ShutdownReason and Close all take m_sendLock, so a shutdown from another thread cannot
 * land in the middle of a PDU being written. Shutdown and a failed send only shut the socket down,
 * which wakes a reader blocked in poll or Receive; the handle is released only by Close, which the
 * destructor calls again harmlessly.
 */
#include "tools/testgw/SpSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/wsaerror.h"

namespace testgw {

SpSession::SpSession(uint32_t id, const TCPSocket& socket, std::string peer)
    : m_id(id), m_socket(socket), m_peer(std::move(peer)) {}

SpSession::~SpSession() { Close(); }

int SpSession::ReadPdu(std::vector<uint8_t>* pdu, Header* header) {
  // Wait without a limit for the first byte, so an idle SP keeps its link and
  // no partly read header is ever thrown away by a time-out.
  pollfd p{static_cast<int>(m_socket.m_hSocket), POLLIN, 0};
  for (;;) {
    // A timeout of -1 waits forever and EINTR just retries. Any positive result, hang-up or error
    // included, falls through to Receive, which then reports the closure.
    int r = poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return platform::WSAGetLastError();
  }
  uint8_t head[kHeaderLength];
  int r = m_socket.Receive(reinterpret_cast<char*>(head), kHeaderLength, kPduTimeoutSeconds);
  if (r != 0) return r;
  *header = DecodeHeader(head);
  // The header is already decoded here so the caller can log the bad length. Examples: 12 gives an
  // empty body, as for CMPP_ACTIVE_TEST, and 4108 is the largest allowed. 11 or 5000 are refused
  // before any buffer is sized.
  if (header->Total_Length < kHeaderLength || header->Total_Length > kHeaderLength + kMaxBody)
    return kBadTotalLength;
  pdu->assign(head, head + kHeaderLength);
  // The header bytes copied above stay in place; the zero-filled room behind them is what the body
  // Receive fills.
  pdu->resize(header->Total_Length);
  const int body = static_cast<int>(header->Total_Length - kHeaderLength);
  if (body > 0) {
    r = m_socket.Receive(reinterpret_cast<char*>(pdu->data() + kHeaderLength), body, kPduTimeoutSeconds);
    if (r != 0) return r;
  }
  return 0;
}

int SpSession::Send(const std::vector<uint8_t>& pdu) {
  std::lock_guard<std::mutex> g(m_sendLock);
  // Returns 1 without touching the socket once the session is closed or shut.
  if (m_closed || m_shut) return 1;
  int r = m_socket.Send(reinterpret_cast<const char*>(pdu.data()), static_cast<int>(pdu.size()),
                        kSendTimeoutSeconds);
  if (r != 0) {
    // A half-sent PDU leaves the stream unusable.
    m_shut = true;
    // A reason already set by Shutdown is kept, so the CLOSED line shows the first cause.
    if (m_reason.empty()) m_reason = "send failed (" + std::to_string(r) + ")";
    ::shutdown(static_cast<int>(m_socket.m_hSocket), SHUT_RDWR);
  }
  return r;
}

void SpSession::Shutdown(const std::string& reason) {
  std::lock_guard<std::mutex> g(m_sendLock);
  // The reason is recorded even when the socket is already shut, but only if none was set before.
  if (m_reason.empty()) m_reason = reason;
  if (m_closed || m_shut) return;
  m_shut = true;
  ::shutdown(static_cast<int>(m_socket.m_hSocket), SHUT_RDWR);
}

std::string SpSession::ShutdownReason() {
  std::lock_guard<std::mutex> g(m_sendLock);
  return m_reason;
}

void SpSession::Close() {
  std::lock_guard<std::mutex> g(m_sendLock);
  // Repeated calls, as from the destructor after the reader thread's own Close, do nothing.
  if (m_closed) return;
  m_closed = true;
  m_socket.Close();
}

}  // namespace testgw
