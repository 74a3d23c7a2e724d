/*
 * Checks the MD5 class against known digests, and checks that splitting input across update calls,
 * or calling update and finalize again after finalize, leaves the digest unchanged. Every check
 * goes through DigestOf, which calls update, then finalize, then raw_digest, and compares the Hex
 * text.
 */
#include "common/MD5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const unsigned char* d) {
  // 32 hex characters plus the terminator: each snprintf of size 3 writes two digits and a NUL,
  // and the next pair overwrites that NUL.
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

std::string DigestOf(const std::string& msg, size_t chunk) {
  MD5 md5;
  // An empty message never calls update, so finalize runs on no input at all.
  for (size_t i = 0; i < msg.size(); i += chunk) {
    size_t n = std::min(chunk, msg.size() - i);
    md5.update(reinterpret_cast<const unsigned char*>(msg.data() + i), static_cast<unsigned>(n));
  }
  md5.finalize();
  unsigned char d[16];
  md5.raw_digest(d);
  return Hex(d);
}

}  // namespace

TEST(MD5, Rfc1321TestSuite) {
  struct Case {
    const char* msg;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // A chunk of 1 << 20 is longer than every message here, so each message goes in one update.
  for (const Case& c : cases) EXPECT_EQ(DigestOf(c.msg, 1 << 20), c.hex) << c.msg;
}

TEST(MD5, SplitOverUpdatesGivesTheSameDigest) {
  // Lengths around the one-block and two-block endings of finalize.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 200u}) {
    std::string msg(len, '\0');
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(i * 7 + 1);
    // A chunk of len + 1 feeds the whole message in one call, which gives the reference the split
    // runs must match.
    std::string whole = DigestOf(msg, len + 1);
    for (size_t chunk : {1u, 3u, 17u, 64u}) EXPECT_EQ(DigestOf(msg, chunk), whole) << len << "/" << chunk;
  }
}

TEST(MD5, UpdateAndFinalizeAfterFinalizeChangeNothing) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  md5.finalize();
  md5.update(reinterpret_cast<const unsigned char*>("more"), 4);
  md5.finalize();
  unsigned char d[16];
  md5.raw_digest(d);
  EXPECT_EQ(Hex(d), "900150983cd24fb0d6963f7d28e17f72");
  MD5 copy;
  // The assigned copy is expected to report the same finalized digest.
  copy = md5;
  unsigned char d2[16];
  copy.raw_digest(d2);
  EXPECT_EQ(Hex(d2), Hex(d));
}
