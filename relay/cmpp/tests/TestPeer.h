// Test helpers that play the gateway on 127.0.0.1: a listener on a
// kernel-chosen port, reading whole PDUs off a socket, and builders of the
// PDUs a gateway sends, byte by byte.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/TCPSocket.h"
#include "relay/cmpp/CmppDefs.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay::test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutText(Bytes& b, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}
inline void PutBytes(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// Header with Total_Length = header + body (or the given override).
inline Bytes Pdu(uint32_t command, uint32_t seq, const Bytes& body, int64_t totalOverride = -1) {
  Bytes b;
  Put32(b, totalOverride >= 0 ? static_cast<uint32_t>(totalOverride) : static_cast<uint32_t>(12 + body.size()));
  Put32(b, command);
  Put32(b, seq);
  PutBytes(b, body);
  return b;
}

inline Bytes ConnectRespBody(bool v30, uint32_t status) {
  Bytes b;
  if (v30)
    Put32(b, status);
  else
    b.push_back(static_cast<uint8_t>(status));
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  b.push_back(v30 ? 0x30 : 0x20);
  return b;
}

inline Bytes SubmitRespBody(bool v30, const Bytes& msgId, uint32_t result) {
  Bytes b;
  b.reserve(msgId.size() + 4);  // GCC 12 at -O2 takes a push onto a full copy for an overrun
  b.insert(b.end(), msgId.begin(), msgId.end());
  if (v30)
    Put32(b, result);
  else
    b.push_back(static_cast<uint8_t>(result));
  return b;
}

inline Bytes ReportContent(bool v30, const Bytes& msgId, const std::string& stat, const std::string& dest,
                           uint32_t smscSeq) {
  Bytes c = msgId;
  PutText(c, stat, 7);
  PutText(c, "1214093005", 10);
  PutText(c, "1214093107", 10);
  PutText(c, dest, v30 ? 32 : 21);
  Put32(c, smscSeq);
  return c;
}

// The body of a CMPP_DELIVER; msgLengthByte overrides the length byte.
inline Bytes DeliverBody(bool v30, const Bytes& msgId, uint8_t registered, const Bytes& content,
                         int msgLengthByte = -1, uint8_t udhi = 0, uint8_t fmt = 15) {
  Bytes b = msgId;
  PutText(b, "10658000", 21);
  PutText(b, "SVC01", 10);
  b.push_back(0);     // TP_pid
  b.push_back(udhi);  // TP_udhi
  b.push_back(fmt);   // Msg_Fmt
  PutText(b, "13900001111", v30 ? 32 : 21);
  if (v30) b.push_back(0);  // Src_terminal_type
  b.push_back(registered);
  b.push_back(static_cast<uint8_t>(msgLengthByte >= 0 ? msgLengthByte : static_cast<int>(content.size())));
  PutBytes(b, content);
  PutText(b, v30 ? "LINK-0123456789-ABCD" : "", v30 ? 20 : 8);
  return b;
}

inline unsigned short PortOf(unsigned int handle) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One PDU read by the peer.
struct PeerPdu {
  int result = -2;  // Receive result
  uint32_t total = 0, command = 0, seq = 0;
  Bytes bytes;  // the whole PDU
};

inline PeerPdu ReadPdu(TCPSocket& s, int timeoutSeconds = 10) {
  PeerPdu p;
  uint8_t h[12];
  p.result = s.Receive(reinterpret_cast<char*>(h), 12, timeoutSeconds);
  if (p.result != 0) return p;
  p.total = Get32(h);
  p.command = Get32(h + 4);
  p.seq = Get32(h + 8);
  p.bytes.assign(h, h + 12);
  if (p.total > 12 && p.total < 100000) {
    p.bytes.resize(p.total);
    p.result = s.Receive(reinterpret_cast<char*>(p.bytes.data() + 12), static_cast<int>(p.total - 12), timeoutSeconds);
  }
  return p;
}

inline int SendBytes(TCPSocket& s, const Bytes& b) {
  return s.Send(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 10);
}

// A listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  TCPSocket sock;
  unsigned short port = 0;
  Listener() {
    sock.Create(SOCK_STREAM);
    sock.Bind(0, "127.0.0.1");
    sock.Listen(16);
    port = PortOf(sock);
  }
  ~Listener() { sock.Close(); }
};

// A one-destination submit of the text "test" with the given SubmitID.
inline SubmitRecord OneSubmit(uint32_t id) {
  SubmitRecord r{};
  r.Pk_total = r.Pk_number = 1;
  r.DestUsr_tl = 1;
  std::strcpy(r.Dest_terminal_Id, "13800138000");
  r.Msg_Length = 4;
  std::memcpy(r.Msg_Content, "test", 4);
  r.SubmitID = id;
  return r;
}

}  // namespace relay::test
