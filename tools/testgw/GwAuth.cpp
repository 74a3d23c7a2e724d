/*
 * Computes the two MD5 login digests of the gateway side and compares digests; each digest builds
 * a byte string in a fixed order and hashes it with Digest.
 */
#include "tools/testgw/GwAuth.h"

#include <cstdio>

#include "common/MD5.h"

namespace testgw {

namespace {

void Digest(const std::string& input, uint8_t out[16]) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned int>(input.size()));
  md5.finalize();
  md5.raw_digest(out);
}

}  // namespace

void CalcAuthenticationSource(const std::string& sourceAddr, const std::string& secret, uint32_t timestamp,
                              uint8_t out[16]) {
  char digits[16];
  // The timestamp as ten zero-padded digits, e.g. 305123045 gives "0305123045"; the 16-byte buffer
  // leaves room for the terminator.
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  std::string input = sourceAddr;
  input.append(9, '\0');
  input += secret;
  input += digits;
  Digest(input, out);
}

void CalcAuthenticationIsmg(Layout layout, uint32_t status, const uint8_t authSource[16], const std::string& secret,
                            uint8_t out[16]) {
  std::string input;
  if (layout == Layout::V30) {
    // 3.0 puts all four Status bytes high byte first; the other layout uses only its low byte.
    for (int s = 24; s >= 0; s -= 8) input.push_back(static_cast<char>(status >> s));
  } else {
    input.push_back(static_cast<char>(status));
  }
  input.append(reinterpret_cast<const char*>(authSource), 16);
  input += secret;
  Digest(input, out);
}

bool DigestsEqual(const uint8_t a[16], const uint8_t b[16]) {
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace testgw
