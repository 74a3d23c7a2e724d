// libFuzzer target: the relay's decoder for every PDU type it reads. The
// first byte picks the version and the command, the rest is the body, which
// the decoder may only read within its length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "relay/cmpp/CmppDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kCommands[] = {relay::CMPP_CONNECT_RESP, relay::CMPP_SUBMIT_RESP, relay::CMPP_DELIVER,
                                       relay::CMPP_ACTIVE_TEST_RESP, relay::CMPP_ACTIVE_TEST, relay::CMPP_TERMINATE,
                                       relay::CMPP_TERMINATE_RESP, 0x12345678};
  if (size < 1 || size - 1 > static_cast<size_t>(relay::kMaxBodyLength)) return 0;
  const uint8_t version = (data[0] & 0x80) ? 0x30 : 0x20;
  const uint32_t command = kCommands[data[0] & 0x07];
  // An exact copy, so any read past the body is caught.
  std::vector<uint8_t> body(data + 1, data + size);
  relay::CmppHeader header{static_cast<uint32_t>(relay::kHeaderLength + body.size()), command, 7};
  auto out = std::make_unique<relay::RecvBuffer>();
  std::memset(out.get(), 0, sizeof *out);
  bool taken = false;
  int r = relay::DecodePdu(header, body.data(), body.size(), relay::CmppLengths::For(version), relay::RecvStamp{},
                           out.get(), &taken);
  if (r != 0 && r != 2 && r != 4 && r != 7) __builtin_trap();
  if (command == relay::CMPP_DELIVER && r == 0 && out->body.deliver.Registered_Delivery == 0 &&
      out->body.deliver.Msg_Length > 255)
    __builtin_trap();
  return 0;
}
