#include "common/TCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/wsaerror.h"

namespace {

// Waits until the socket is ready; 0 ready, 5 time-out, else the socket error.
// A signal that interrupts the wait is not an error: it waits on for the
// time left, so a process that handles signals keeps its links.
int WaitReady(unsigned int h, short events, int timeoutSeconds) {
  pollfd p{static_cast<int>(h), events, 0};
  const int64_t total = timeoutSeconds < 0 ? 0 : static_cast<int64_t>(timeoutSeconds) * 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
  int ms = static_cast<int>(total);
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) {
      if (p.revents & POLLNVAL) return platform::WSAENOTSOCK;
      return 0;  // readable/writable, or an error the next call reports
    }
    if (r == 0) return TCPSocket::kTimeout;
    if (errno != EINTR) return platform::WSAGetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
}

// CMPP PDUs are small and each is a whole request or answer: Nagle's
// algorithm would hold one back until the peer's delayed acknowledgement
// (40 ms or more), so every stream socket sends each write at once.
void SendAtOnce(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TCPSocket::TCPSocket() : m_hSocket(0) {}
TCPSocket::TCPSocket(unsigned int handle) : m_hSocket(handle) {}
TCPSocket::TCPSocket(const TCPSocket& other) = default;
TCPSocket& TCPSocket::operator=(const TCPSocket& other) = default;
TCPSocket::~TCPSocket() = default;

int TCPSocket::Cleanup() { return 0; }

int TCPSocket::Create(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_hSocket = kInvalidSocket;
    return platform::WSAGetLastError();
  }
  if (fd == 0) {
    // Handle 0 means "no socket" here; never hand that value out.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) {
      m_hSocket = kInvalidSocket;
      return platform::WSAGetLastError();
    }
    fd = moved;
  }
  if (type == SOCK_STREAM) SendAtOnce(fd);
  m_hSocket = static_cast<unsigned int>(fd);
  return 0;
}

int TCPSocket::Close() {
  if (m_hSocket != 0) {
    if (m_hSocket != kInvalidSocket) {
      int fd = static_cast<int>(m_hSocket);
      // A thread blocked in accept() wakes only when the listener is shut down.
      int listening = 0;
      socklen_t len = sizeof listening;
      if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    m_hSocket = 0;
  }
  return 0;
}

int TCPSocket::Bind(unsigned short port, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (address == nullptr || *address == '\0') {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    // inet_addr's failure value is the broadcast address, which Linux would
    // bind; a text that is no address is refused as Windows Sockets does.
    a.sin_addr.s_addr = inet_addr(address);
    if (a.sin_addr.s_addr == INADDR_NONE) return platform::WSAEADDRNOTAVAIL;
  }
  int fd = static_cast<int>(m_hSocket);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return platform::WSAGetLastError();
  return 0;
}

int TCPSocket::Listen(int backlog) {
  if (::listen(static_cast<int>(m_hSocket), backlog) != 0) return platform::WSAGetLastError();
  return 0;
}

int TCPSocket::Connect(const char* address, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    // Dotted text only: no name lookup.
    return platform::WSAEADDRNOTAVAIL;
  }
  int fd = static_cast<int>(m_hSocket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINTR) return platform::WSAGetLastError();
  // An interrupted connect goes on in the background; calling connect again
  // would only report EALREADY. Wait for its end and take its result.
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return platform::WSAGetLastError();
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? 0 : platform::WsaErrorFromErrno(err);
}

int TCPSocket::Accept(TCPSocket* accepted) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    len = sizeof peer;
    fd = ::accept4(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);  // a signal is not the end of the listener
  if (fd < 0) {
    int err = errno;
    accepted->m_hSocket = kInvalidSocket;
    // EINVAL: the listener was shut down by another thread's Close.
    if (err == EINVAL || err == EBADF) return 0;
    return platform::WsaErrorFromErrno(err);
  }
  SendAtOnce(fd);  // not every system hands the listener's options on
  accepted->m_hSocket = static_cast<unsigned int>(fd);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  accepted->m_strPeerAddress = text;
  return 0;
}

// Both try the call first and wait for readiness only when the socket is not
// ready: on a busy link most reads and writes need no wait, and each wait is
// one more system call.
int TCPSocket::Send(const char* data, int length, int timeoutSeconds) {
  int done = 0;
  while (done < length) {
    ssize_t n = ::send(static_cast<int>(m_hSocket), data + done, static_cast<size_t>(length - done),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
      int r = WaitReady(m_hSocket, POLLOUT, timeoutSeconds);
      if (r != 0) return r;
      continue;
    }
    if (n == 0) return kPeerClosed;
    done += static_cast<int>(n);
  }
  return 0;
}

int TCPSocket::Receive(char* buffer, int length, int timeoutSeconds) {
  int done = 0;
  while (done < length) {
    ssize_t n = ::recv(static_cast<int>(m_hSocket), buffer + done, static_cast<size_t>(length - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
      int r = WaitReady(m_hSocket, POLLIN, timeoutSeconds);
      if (r != 0) return r;
      continue;
    }
    if (n == 0) return kPeerClosed;
    done += static_cast<int>(n);
  }
  return 0;
}
