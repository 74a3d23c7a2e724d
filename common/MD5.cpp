/*
 * Computes an MD5 digest in steps: init sets the starting state, update takes bytes over any
 * number of calls, keeping a partial 64-byte block in buffer and compressing each full one with
 * transform, and finalize pads the message, appends its bit length and writes the 16-byte digest
 * that raw_digest copies out. The order matters: update after finalize is ignored, and raw_digest
 * before finalize gives the zeroed digest that init left. count is the message length in bits as a
 * 64-bit value, low word in count[0].
 */
#include "common/MD5.h"

MD5::MD5() { init(); }

MD5::MD5(const MD5& other) { *this = other; }

MD5& MD5::operator=(const MD5& other) {
  if (this != &other) {
    for (int i = 0; i < 4; ++i) state[i] = other.state[i];
    count[0] = other.count[0];
    count[1] = other.count[1];
    memcpy(buffer, other.buffer, 64);
    memcpy(digest, other.digest, 16);
    finalized = other.finalized;
  }
  return *this;
}

void MD5::init() {
  finalized = 0;
  count[0] = count[1] = 0;
  state[0] = 0x67452301u;
  state[1] = 0xefcdab89u;
  state[2] = 0x98badcfeu;
  state[3] = 0x10325476u;
  memset(buffer, 0, 64);
  memset(digest, 0, 16);
}

void MD5::update(const unsigned char* input, unsigned int length) {
  if (finalized || length == 0) return;
  // Bytes already held in buffer: the byte count modulo 64. For example, after 70 bytes count[0]
  // is 560, 560 >> 3 is 70, and 70 & 63 is 6.
  unsigned int index = (count[0] >> 3) & 0x3F;
  // When the low word wraps, the sum is smaller than what was added, so the carry goes to the high
  // word. length << 3 drops the top three bits of length, and the next line adds them to the high
  // word.
  if ((count[0] += (length << 3)) < (length << 3)) count[1]++;
  count[1] += (length >> 29);
  unsigned int partLen = 64 - index;
  unsigned int i = 0;
  // Fills the held block and compresses it, then compresses whole blocks straight from input and
  // keeps the tail. For example, with index 6 and length 200, partLen is 58, blocks start at 58
  // and 122, and the last 14 bytes go to buffer at index 0.
  if (length >= partLen) {
    memcpy(&buffer[index], input, partLen);
    transform(buffer);
    for (i = partLen; i + 63 < length; i += 64) transform(&input[i]);
    index = 0;
  }
  memcpy(&buffer[index], &input[i], length - i);
}

void MD5::finalize() {
  static const uint1 PADDING[64] = {0x80};
  if (finalized) return;
  uint1 bits[8];
  // The length is captured before padding, because the update calls below add to count.
  encode(bits, count, 8);
  unsigned int index = (count[0] >> 3) & 0x3f;
  // Pads until the length is 56 modulo 64, leaving 8 bytes for the length. Index 10 needs 46
  // bytes; index 60 needs 60; index 56 needs a full 64.
  unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  update(PADDING, padLen);
  update(bits, 8);
  encode(digest, state, 16);
  memset(buffer, 0, sizeof buffer);
  // Set only after the two updates, because update returns at once when finalized is set.
  finalized = 1;
}

void MD5::raw_digest(unsigned char* output) const {
  for (int i = 0; i < 16; ++i) output[i] = digest[i];
}

// Little-endian, four bytes per word; len counts bytes and is expected to be a multiple of 4.
void MD5::encode(uint1* output, const uint4* input, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
    output[j] = static_cast<uint1>(input[i] & 0xff);
    output[j + 1] = static_cast<uint1>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<uint1>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<uint1>((input[i] >> 24) & 0xff);
  }
}

void MD5::decode(uint4* output, const uint1* input, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
    output[i] = static_cast<uint4>(input[j]) | (static_cast<uint4>(input[j + 1]) << 8) |
                (static_cast<uint4>(input[j + 2]) << 16) | (static_cast<uint4>(input[j + 3]) << 24);
}

// The member memcpy and memset hide the standard ones inside MD5's members, so update and finalize
// use these byte loops.
void MD5::memcpy(uint1* output, const uint1* input, unsigned int len) {
  for (unsigned int i = 0; i < len; i++) output[i] = input[i];
}

void MD5::memset(uint1* output, uint1 value, unsigned int len) {
  for (unsigned int i = 0; i < len; i++) output[i] = value;
}

// Valid only for n from 1 to 31, since a shift by 32 is undefined; transform uses shifts from 4 to
// 23.
MD5::uint4 MD5::rotate_left(uint4 x, uint4 n) { return (x << n) | (x >> (32 - n)); }
MD5::uint4 MD5::F(uint4 x, uint4 y, uint4 z) { return (x & y) | (~x & z); }
MD5::uint4 MD5::G(uint4 x, uint4 y, uint4 z) { return (x & z) | (y & ~z); }
MD5::uint4 MD5::H(uint4 x, uint4 y, uint4 z) { return x ^ y ^ z; }
MD5::uint4 MD5::I(uint4 x, uint4 y, uint4 z) { return y ^ (x | ~z); }

void MD5::FF(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac) {
  a = rotate_left(a + F(b, c, d) + x + ac, s) + b;
}
void MD5::GG(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac) {
  a = rotate_left(a + G(b, c, d) + x + ac, s) + b;
}
void MD5::HH(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac) {
  a = rotate_left(a + H(b, c, d) + x + ac, s) + b;
}
void MD5::II(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac) {
  a = rotate_left(a + I(b, c, d) + x + ac, s) + b;
}

void MD5::transform(const uint1 block[64]) {
  uint4 a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  decode(x, block, 64);

  // Round 1
  FF(a, b, c, d, x[0], 7, 0xd76aa478); FF(d, a, b, c, x[1], 12, 0xe8c7b756);
  FF(c, d, a, b, x[2], 17, 0x242070db); FF(b, c, d, a, x[3], 22, 0xc1bdceee);
  FF(a, b, c, d, x[4], 7, 0xf57c0faf); FF(d, a, b, c, x[5], 12, 0x4787c62a);
  FF(c, d, a, b, x[6], 17, 0xa8304613); FF(b, c, d, a, x[7], 22, 0xfd469501);
  FF(a, b, c, d, x[8], 7, 0x698098d8); FF(d, a, b, c, x[9], 12, 0x8b44f7af);
  FF(c, d, a, b, x[10], 17, 0xffff5bb1); FF(b, c, d, a, x[11], 22, 0x895cd7be);
  FF(a, b, c, d, x[12], 7, 0x6b901122); FF(d, a, b, c, x[13], 12, 0xfd987193);
  FF(c, d, a, b, x[14], 17, 0xa679438e); FF(b, c, d, a, x[15], 22, 0x49b40821);
  // Round 2
  GG(a, b, c, d, x[1], 5, 0xf61e2562); GG(d, a, b, c, x[6], 9, 0xc040b340);
  GG(c, d, a, b, x[11], 14, 0x265e5a51); GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], 5, 0xd62f105d); GG(d, a, b, c, x[10], 9, 0x02441453);
  GG(c, d, a, b, x[15], 14, 0xd8a1e681); GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], 5, 0x21e1cde6); GG(d, a, b, c, x[14], 9, 0xc33707d6);
  GG(c, d, a, b, x[3], 14, 0xf4d50d87); GG(b, c, d, a, x[8], 20, 0x455a14ed);
  GG(a, b, c, d, x[13], 5, 0xa9e3e905); GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
  GG(c, d, a, b, x[7], 14, 0x676f02d9); GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);
  // Round 3
  HH(a, b, c, d, x[5], 4, 0xfffa3942); HH(d, a, b, c, x[8], 11, 0x8771f681);
  HH(c, d, a, b, x[11], 16, 0x6d9d6122); HH(b, c, d, a, x[14], 23, 0xfde5380c);
  HH(a, b, c, d, x[1], 4, 0xa4beea44); HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
  HH(c, d, a, b, x[7], 16, 0xf6bb4b60); HH(b, c, d, a, x[10], 23, 0xbebfbc70);
  HH(a, b, c, d, x[13], 4, 0x289b7ec6); HH(d, a, b, c, x[0], 11, 0xeaa127fa);
  HH(c, d, a, b, x[3], 16, 0xd4ef3085); HH(b, c, d, a, x[6], 23, 0x04881d05);
  HH(a, b, c, d, x[9], 4, 0xd9d4d039); HH(d, a, b, c, x[12], 11, 0xe6db99e5);
  HH(c, d, a, b, x[15], 16, 0x1fa27cf8); HH(b, c, d, a, x[2], 23, 0xc4ac5665);
  // Round 4
  II(a, b, c, d, x[0], 6, 0xf4292244); II(d, a, b, c, x[7], 10, 0x432aff97);
  II(c, d, a, b, x[14], 15, 0xab9423a7); II(b, c, d, a, x[5], 21, 0xfc93a039);
  II(a, b, c, d, x[12], 6, 0x655b59c3); II(d, a, b, c, x[3], 10, 0x8f0ccc92);
  II(c, d, a, b, x[10], 15, 0xffeff47d); II(b, c, d, a, x[1], 21, 0x85845dd1);
  II(a, b, c, d, x[8], 6, 0x6fa87e4f); II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  II(c, d, a, b, x[6], 15, 0xa3014314); II(b, c, d, a, x[13], 21, 0x4e0811a1);
  II(a, b, c, d, x[4], 6, 0xf7537e82); II(d, a, b, c, x[11], 10, 0xbd3af235);
  II(c, d, a, b, x[2], 15, 0x2ad7d2bb); II(b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // Clears the decoded words of the block before returning.
  for (auto& w : x) w = 0;
}
