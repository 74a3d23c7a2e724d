// A fuzz input as a peer's stream: written to one end of a socket pair (then
// that end's writing side is shut), read by the target from the other.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Fills `fds` (fds[0] the peer's end, fds[1] the reader's); false when no pair could be made.
inline bool StreamOf(const uint8_t* data, size_t size, int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int bufSize = 1 << 16;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::send(fds[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  return true;
}

// Reads and drops whatever the target answered.
inline void Drain(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace fuzz
