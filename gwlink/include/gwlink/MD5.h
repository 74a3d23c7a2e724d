// The MD5 message digest (RFC 1321), for the CMPP login authenticators.
// One object computes one digest: update ..., finalize, raw_digest. Exported by
// libgwlink.so; the relay service compiles the same class (common/MD5.h).
#pragma once
#include "gwlink/Export.h"

class GWLINK_API MD5 {
 public:
  MD5();
  void update(const unsigned char* input, unsigned int length);
  void finalize();
  void raw_digest(unsigned char* output) const;  // 16 bytes
  MD5& operator=(const MD5& other);
  MD5(const MD5& other);

 private:
  using uint4 = unsigned int;
  using uint1 = unsigned char;

  void init();
  void transform(const uint1 block[64]);
  static void encode(uint1* dest, const uint4* src, unsigned int length);
  static void decode(uint4* dest, const uint1* src, unsigned int length);
  static void memcpy(uint1* dest, const uint1* src, unsigned int length);
  static void memset(uint1* start, uint1 val, unsigned int length);
  static uint4 rotate_left(uint4 x, uint4 n);
  static uint4 F(uint4 x, uint4 y, uint4 z);
  static uint4 G(uint4 x, uint4 y, uint4 z);
  static uint4 H(uint4 x, uint4 y, uint4 z);
  static uint4 I(uint4 x, uint4 y, uint4 z);
  static void FF(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac);
  static void GG(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac);
  static void HH(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac);
  static void II(uint4& a, uint4 b, uint4 c, uint4 d, uint4 x, uint4 s, uint4 ac);

  uint4 state[4];
  uint4 count[2];
  uint1 buffer[64];
  uint1 digest[16];
  uint1 finalized;
};
