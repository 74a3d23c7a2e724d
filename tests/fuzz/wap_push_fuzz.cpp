// libFuzzer target: the WAP push body built from any address and text (the
// input split at its first zero byte): it always fits its buffer.
#include <cstdint>
#include <cstring>

#include "relay/merge/WapPush.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(data, 0, size);
  const size_t addressLength = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : size;
  const size_t rest = zero ? size - addressLength - 1 : 0;
  auto body = relay::BuildWapPushSI(text, addressLength, zero ? text + addressLength + 1 : "", rest);
  if (body && body->length > relay::PushBuffer::kCapacity) __builtin_trap();
  return 0;
}
