// The relay's gateway socket: common's TCPSocket, except that Close shuts
// the connection down in both directions before closing it, so the peer
// and any thread blocked on the socket see the end at once, and that
// Connect is bounded by the socket time-out.
#pragma once
#include "common/TCPSocket.h"

namespace relay {

class RelaySocket : public TCPSocket {
 public:
  static constexpr int kErrConnectTimeout = 10060;  // WSAETIMEDOUT

  RelaySocket() = default;
  using TCPSocket::Connect;
  // Shutdown both ways, close, handle 0; a closed socket closes as a no-op.
  int Close();
  // Connects to the dotted IPv4 address within timeoutSeconds: 0, 10060
  // when the time-out ran out, else the socket error.
  int Connect(const char* address, unsigned short port, int timeoutSeconds);
  // Shuts the socket down both ways without closing it: wakes a thread
  // that waits on it.
  void Shutdown();
};

}  // namespace relay
