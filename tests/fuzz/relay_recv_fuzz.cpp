// libFuzzer target: whatever bytes a gateway sends, RecvSmgMsg reads and
// decodes them without touching memory outside its buffers. The input's
// first byte picks the version (and whether the link is being stopped); the
// rest is written to one end of a socket pair and read PDU by PDU from the
// other, the automatic answers drained as they come.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/MySync.h"
#include "relay/cmpp/CCmpp.h"
#include "relay/cmpp/CmppReceiver.h"
#include "relay/cmpp/RelaySocket.h"

#include "tests/fuzz/FuzzStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const uint8_t version = (data[0] & 0x01) ? 0x30 : 0x20;
  const bool stopping = (data[0] & 0x02) != 0;
  ++data;
  --size;

  int fds[2];
  if (!fuzz::StreamOf(data, size, fds)) return 0;

  relay::CCmpp codec(version);
  codec.SetSocketTimeout(0);  // every wait a poll: the bytes are already there
  codec.SetCodecLog([](const char*) {});
  relay::RelaySocket relaySide;
  relaySide.m_hSocket = static_cast<unsigned int>(fds[1]);
  MyCriticalSection lock;
  std::atomic<int32_t> stopped{stopping ? 1 : 0};
  relay::CmppReceiver receiver(codec, relaySide, lock, stopped, [](const char*) {});

  auto buffer = std::make_unique<relay::RecvBuffer>();
  for (int i = 0; i < 64; ++i) {
    std::memset(buffer.get(), 0, sizeof(relay::RecvBuffer));
    int decode = -99;
    int r = receiver.RecvSmgMsg(buffer.get(), &decode);
    fuzz::Drain(fds[0]);
    if (decode != 0 && decode != 2 && decode != 4 && decode != 7) __builtin_trap();
    if (r != 0) break;
    if (buffer->header.Total_Length < 12 || buffer->header.Total_Length > 4108) __builtin_trap();
  }
  relaySide.Close();
  ::close(fds[0]);
  return 0;
}
