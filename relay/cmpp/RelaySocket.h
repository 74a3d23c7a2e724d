// The relay's gateway socket: common's TCPSocket, except that Close shuts
// the connection down in both directions before closing it, so the peer
// and any thread blocked on the socket see the end at once.
#pragma once
#include "common/TCPSocket.h"

namespace relay {

class RelaySocket : public TCPSocket {
 public:
  RelaySocket() = default;
  // Shutdown both ways, close, handle 0; a closed socket closes as a no-op.
  int Close();
};

}  // namespace relay
