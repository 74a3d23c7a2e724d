#include "relay/cmpp/RelaySocket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace relay {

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

}  // namespace relay
