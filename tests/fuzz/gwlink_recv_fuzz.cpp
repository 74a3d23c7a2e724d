// libFuzzer target: the library's two readers, the SP side and the gateway
// side, over whatever bytes a peer sends. The first byte picks the side; the
// rest is written to one end of a socket pair and read PDU by PDU from the
// other, the automatic answers drained as they come.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "gwlink/Cmpp.h"

#include "tests/fuzz/FuzzStream.h"

namespace {

class Reader : public gwlink::CCmpp {
 public:
  Reader() { m_nTimeout = 0; }  // every wait a poll: the bytes are already there
  using CCmpp::RecvSmgMsg;
  using CCmpp::RecvSpMsg;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const bool spSide = (data[0] & 0x01) != 0;
  const bool login = (data[0] & 0x02) != 0;
  ++data;
  --size;
  int fds[2];
  if (!fuzz::StreamOf(data, size, fds)) return 0;

  Reader reader;
  TCPSocket sock(static_cast<unsigned int>(fds[1]));
  auto smg = std::make_unique<gwlink::cmpp_smgtosp>();
  auto sp = std::make_unique<gwlink::cmpp_sptosmg>();
  for (int i = 0; i < 64; ++i) {
    unsigned int decode = 99;
    int r = spSide ? reader.RecvSmgMsg(sock, smg.get(), decode)
                   : reader.RecvSpMsg(sock, sp.get(), decode, !login);
    fuzz::Drain(fds[0]);
    if (decode > 7) __builtin_trap();
    if (r != 0) break;
  }
  ::close(fds[1]);
  ::close(fds[0]);
  return 0;
}
