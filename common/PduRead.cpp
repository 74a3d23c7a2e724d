#include "common/PduRead.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/wsaerror.h"

PduRead::PduRead(TCPSocket& sock, int timeoutSeconds, bool wholeWithinTimeout)
    : m_sock(sock), m_timeoutSeconds(timeoutSeconds < 0 ? 0 : timeoutSeconds), m_clockStarted(wholeWithinTimeout) {
  if (m_clockStarted) m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
}

namespace {

// Outcome of one wait for the socket to become readable.
enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is readable or `deadline` has passed; a signal does not end
// the wait. Past the deadline it only looks, without waiting.
Wait WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, int* error) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = platform::WSAGetLastError();
      return Wait::Failed;
    }
    if (ready == 0) return Wait::TimedOut;
    if (p.revents & POLLNVAL) {
      *error = platform::WSAENOTSOCK;
      return Wait::Failed;
    }
    return Wait::Ready;
  }
}

}  // namespace

// Every read is tried first and waited for only when nothing is there: on a
// busy link a PDU then costs one read for its header and one for its body.
int PduRead::ReadHeader(char* buffer, int length) {
  if (length <= 0) return 0;
  if (m_clockStarted) return ReadUntilDeadline(buffer, length, true);
  const int fd = static_cast<int>(m_sock.m_hSocket);
  std::chrono::steady_clock::time_point idleUntil{};
  for (;;) {
    ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) {
      // The first bytes start the PDU's clock.
      m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
      m_clockStarted = true;
      return n == length ? 0 : ReadUntilDeadline(buffer + n, length - static_cast<int>(n), false);
    }
    if (n == 0) return TCPSocket::kPeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
    // An idle link may wait for one time-out for its next PDU.
    if (idleUntil == std::chrono::steady_clock::time_point{})
      idleUntil = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
    int error = 0;
    Wait w = WaitReadable(fd, idleUntil, &error);
    if (w == Wait::Failed) return error;
    if (w == Wait::TimedOut) return TCPSocket::kTimeout;
  }
}

int PduRead::ReadBody(char* buffer, int length) { return ReadUntilDeadline(buffer, length, false); }

int PduRead::ReadUntilDeadline(char* buffer, int length, bool idleWhenEmpty) {
  const int fd = static_cast<int>(m_sock.m_hSocket);
  int done = 0;
  while (done < length) {
    ssize_t n = ::recv(fd, buffer + done, static_cast<size_t>(length - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n == 0) return TCPSocket::kPeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
    if (std::chrono::steady_clock::now() >= m_deadline) return idleWhenEmpty && done == 0 ? TCPSocket::kTimeout : kCutShort;
    int error = 0;
    Wait w = WaitReadable(fd, m_deadline, &error);
    if (w == Wait::Failed) return error;
    if (w == Wait::TimedOut) return idleWhenEmpty && done == 0 ? TCPSocket::kTimeout : kCutShort;
  }
  return 0;
}
