// A bare SP for the tests: builds its PDUs byte by byte, independent of the
// gateway's codec, and reads whole PDUs from a real socket.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/MD5.h"
#include "common/TCPSocket.h"

namespace testgw_test {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian 32-bit value from four bytes.
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Writes exactly width bytes: s is cut when longer and padded with zero bytes when shorter. For
// example, "SVC01" at width 10 becomes five letters and five zeros.
inline void PutText(Bytes& b, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
// Stores the buffer's current size in its first four bytes, so it must run after the last byte is
// appended; Head reserves those four bytes.
inline void Patch(Bytes& b) {
  uint32_t n = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}
// The 12-byte header: a zero length for Patch to fill, then the command, then the sequence number.
inline Bytes Head(uint32_t cmd, uint32_t seq) {
  Bytes b;
  Put32(b, 0);
  Put32(b, cmd);
  Put32(b, seq);
  return b;
}
// Takes width bytes at off and stops at the first zero byte, so a field that fills its width comes
// back whole. The caller must keep off + width within b.
inline std::string TextAt(const Bytes& b, size_t off, size_t width) {
  std::string s(reinterpret_cast<const char*>(b.data() + off), width);
  return s.substr(0, s.find('\0'));
}

inline void Md5(const std::string& in, uint8_t out[16]) {
  MD5 m;
  m.update(reinterpret_cast<const unsigned char*>(in.data()), static_cast<unsigned>(in.size()));
  m.finalize();
  m.raw_digest(out);
}

inline Bytes BuildConnect(uint32_t seq, const std::string& name, const std::string& secret, uint8_t version,
                          uint32_t timestamp) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  // The timestamp is zero-padded to ten digits, so 101000000 becomes "0101000000". The name is cut
  // to six characters but not padded.
  std::string in = name.substr(0, 6) + std::string(9, '\0') + secret + digits;
  uint8_t auth[16];
  Md5(in, auth);
  // The PDU comes to 39 bytes: header 12, name 6, digest 16, version 1, timestamp 4. The digest
  // sits at offset 18.
  Bytes b = Head(0x1, seq);
  PutText(b, name, 6);
  b.insert(b.end(), auth, auth + 16);
  b.push_back(version);
  Put32(b, timestamp);
  Patch(b);
  return b;
}

// Defaults for a one-destination submit. v3 selects 32-byte terminal ids, the two terminal-type
// bytes and LinkID; v3 false selects 21-byte ids and 8 reserved bytes at the end.
struct SubmitSpec {
  bool v3 = true;
  uint8_t registeredDelivery = 1;
  std::vector<std::string> dests{"13800000001"};
  std::string content = "hello";
  std::string serviceId = "SVC01";
  std::string srcId = "10658001";
  std::string linkId = "LNK42";
  uint8_t pkTotal = 1, pkNumber = 1, msgFmt = 0, udhi = 0;
};

inline Bytes BuildSubmit(uint32_t seq, const SubmitSpec& s) {
  // Sizes come to 163 + 32·dests + content for 3.0 and 138 + 21·dests + content for 2.0. One
  // destination with ten content bytes gives 205 and 169.
  const size_t tw = s.v3 ? 32 : 21;
  Bytes b = Head(0x4, seq);
  b.insert(b.end(), 8, 0);  // Msg_Id
  b.push_back(s.pkTotal);
  b.push_back(s.pkNumber);
  b.push_back(s.registeredDelivery);
  b.push_back(2);  // Msg_Level
  PutText(b, s.serviceId, 10);
  b.push_back(0);  // Fee_UserType
  PutText(b, "13800009999", tw);
  if (s.v3) b.push_back(0);  // Fee_terminal_type
  b.push_back(0);            // TP_pid
  b.push_back(s.udhi);
  b.push_back(s.msgFmt);
  PutText(b, "SP0001", 6);
  PutText(b, "02", 2);
  PutText(b, "100", 6);
  PutText(b, "", 17);
  PutText(b, "", 17);
  PutText(b, s.srcId, 21);
  // The destination count and the content length are each written as a single byte.
  b.push_back(static_cast<uint8_t>(s.dests.size()));
  for (const std::string& d : s.dests) PutText(b, d, tw);
  if (s.v3) b.push_back(0);  // Dest_terminal_type
  b.push_back(static_cast<uint8_t>(s.content.size()));
  b.insert(b.end(), s.content.begin(), s.content.end());
  if (s.v3)
    PutText(b, s.linkId, 20);
  else
    b.insert(b.end(), 8, 0);
  Patch(b);
  return b;
}

class SpClient {
 public:
  static constexpr int kTimeoutSeconds = 15;

  bool Connect(unsigned short port) {
    return m_sock.Create(SOCK_STREAM) == 0 && m_sock.Connect("127.0.0.1", port) == 0;
  }
  ~SpClient() { m_sock.Close(); }

  bool Send(const Bytes& b) {
    // True only when the socket's Send returns 0 within kTimeoutSeconds.
    return m_sock.Send(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), kTimeoutSeconds) == 0;
  }
  // 0 with a whole PDU, else the socket's result (-1 when the gateway closed).
  int Read(Bytes* pdu) {
    uint8_t head[12];
    int r = m_sock.Receive(reinterpret_cast<char*>(head), 12, kTimeoutSeconds);
    if (r != 0) return r;
    uint32_t len = Be32(head);
    // The stated length must cover at least the header. Outside 12..4108 the call returns 99
    // without reading the body.
    if (len < 12 || len > 4108) return 99;
    pdu->assign(head, head + 12);
    pdu->resize(len);
    if (len > 12) r = m_sock.Receive(reinterpret_cast<char*>(pdu->data() + 12), static_cast<int>(len - 12), kTimeoutSeconds);
    return r;
  }

 private:
  TCPSocket m_sock;
};

}  // namespace testgw_test
