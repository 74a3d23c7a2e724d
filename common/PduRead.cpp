#include "common/PduRead.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/wsaerror.h"

PduRead::PduRead(TCPSocket& sock, int timeoutSeconds, bool wholeWithinTimeout)
    : m_sock(sock), m_timeoutSeconds(timeoutSeconds < 0 ? 0 : timeoutSeconds), m_clockStarted(wholeWithinTimeout) {
  if (m_clockStarted) m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
}

int PduRead::ReadHeader(char* buffer, int length) {
  if (length <= 0) return 0;
  if (m_clockStarted) {
    return ReadUntilDeadline(buffer, length, true);
  }
  // The first byte may keep the link waiting for one time-out; it starts the PDU's clock.
  int r = m_sock.Receive(buffer, 1, m_timeoutSeconds);
  if (r != 0) return r;
  m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
  m_clockStarted = true;
  return ReadUntilDeadline(buffer + 1, length - 1, false);
}

int PduRead::ReadBody(char* buffer, int length) { return ReadUntilDeadline(buffer, length, false); }

int PduRead::ReadUntilDeadline(char* buffer, int length, bool idleWhenEmpty) {
  const int fd = static_cast<int>(m_sock.m_hSocket);
  int done = 0;
  while (done < length) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    // Past the deadline one look without waiting still takes what has come.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return platform::WSAGetLastError();
    }
    if (ready == 0) return idleWhenEmpty && done == 0 ? TCPSocket::kTimeout : kCutShort;
    if (p.revents & POLLNVAL) return platform::WSAENOTSOCK;
    ssize_t n = ::recv(fd, buffer + done, static_cast<size_t>(length - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return platform::WSAGetLastError();
    }
    if (n == 0) return TCPSocket::kPeerClosed;
    done += static_cast<int>(n);
  }
  return 0;
}
