/*
 * Computes the CRC-32C of a byte range, continuing from a previous value. The 256-entry table is
 * built at compile time from the reflected polynomial. On x86-64, the SSE4.2 crc32 instruction is
 * used when the processor reports it, checked once at start-up. Both paths work on the inverted
 * register, so Crc32c inverts on entry and on exit.
 */
#include "relay/journal/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace relay {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // reflected

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Soft(const unsigned char* p, size_t n, uint32_t c) {
  while (n--) c = kTable[(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Takes eight bytes per instruction, loaded with memcpy so that unaligned input is allowed, then
// takes the remaining zero to seven bytes one at a time.
__attribute__((target("sse4.2"))) uint32_t Hard(const unsigned char* p, size_t n, uint32_t c) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
  }
  c = static_cast<uint32_t>(c64);
  for (; n; --n) c = _mm_crc32_u8(c, *p++);
  return c;
}
const bool kHard = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32c(std::string_view bytes, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The inversion on entry undoes the one on return, so Crc32c(b, Crc32c(a)) equals the CRC of a
  // followed by b.
  uint32_t c = ~crc;
#if defined(__x86_64__)
  c = kHard ? Hard(p, bytes.size(), c) : Soft(p, bytes.size(), c);
#else
  c = Soft(p, bytes.size(), c);
#endif
  return ~c;
}

}  // namespace relay
