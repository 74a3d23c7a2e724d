/*
 * The POSIX side of the relay's gateway socket. Close and Shutdown shut the connection down both
 * ways, and only Close frees the handle. Connect sets the socket to non-blocking so the connect
 * returns at once, waits with poll until the time-out, reads the outcome from SO_ERROR, and then
 * restores the socket's flags.
 */
#include "relay/cmpp/RelaySocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/wsaerror.h"

namespace relay {

// Handle 0 means no socket. An invalid handle is reset to 0 without a system call, and the result
// is always 0.
int RelaySocket::Close() {
  if (m_hSocket != 0) {
    if (m_hSocket != kInvalidSocket) {
      int fd = static_cast<int>(m_hSocket);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    m_hSocket = 0;
  }
  return 0;
}

void RelaySocket::Shutdown() {
  if (m_hSocket != 0 && m_hSocket != kInvalidSocket) ::shutdown(static_cast<int>(m_hSocket), SHUT_RDWR);
}

int RelaySocket::Connect(const char* address, unsigned short port, int timeoutSeconds) {
  // Connect does not create a socket: the handle must already be open.
  if (m_hSocket == 0 || m_hSocket == kInvalidSocket) return platform::WSAENOTSOCK;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &a.sin_addr) != 1) return platform::WSAEADDRNOTAVAIL;
  const int fd = static_cast<int>(m_hSocket);
  const int flags = fcntl(fd, F_GETFL, 0);
  // Without O_NONBLOCK the connect would block for the system's own time-out rather than
  // timeoutSeconds.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return platform::WSAGetLastError();
  int result = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = platform::WSAGetLastError();
    } else {
      pollfd p{fd, POLLOUT, 0};
      // With timeoutSeconds 3, poll waits up to 3000 ms. A negative time-out becomes 0, so poll
      // returns at once, and the result is 10060 unless the connection has already completed.
      const int total = timeoutSeconds < 0 ? 0 : timeoutSeconds * 1000;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
      int ms = total;
      int n;
      // A signal restarts the wait for the time left, not for the whole time-out.
      while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      if (n == 0) {
        result = kErrConnectTimeout;
      } else if (n < 0) {
        result = platform::WSAGetLastError();
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT only says the connect has ended. SO_ERROR tells whether it failed, for example
        // when the connection was refused.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) result = platform::WsaErrorFromErrno(err);
        else if (p.revents & (POLLHUP | POLLNVAL)) result = platform::WSAECONNABORTED;
      }
    }
  }
  // Reached on every path after the flag change, failures included, so later reads block as
  // before.
  fcntl(fd, F_SETFL, flags);
  return result;
}

}  // namespace relay
