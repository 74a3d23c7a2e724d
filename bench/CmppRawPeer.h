// Raw CMPP 3.0 peers of the load benchmarks: PDU building, whole reads and
// writes on blocking sockets, buffered framing of what one recv brings, an
// SP that keeps a window of submits in flight, and a gateway that answers
// at once. The same code drives every server a benchmark compares.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline constexpr uint32_t kConnect = 0x00000001;
inline constexpr uint32_t kConnectResp = 0x80000001;
inline constexpr uint32_t kSubmit = 0x00000004;
inline constexpr uint32_t kSubmitResp = 0x80000004;
inline constexpr uint32_t kTerminate = 0x00000002;
inline constexpr uint32_t kTerminateResp = 0x80000002;
inline constexpr uint32_t kActiveTest = 0x00000008;
inline constexpr uint32_t kActiveTestResp = 0x80000008;
inline constexpr size_t kHeader = 12;

inline void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  v = htonl(v);
  std::memcpy(b.data() + at, &v, 4);
}
inline uint32_t Get32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
inline void PutText(std::vector<unsigned char>& b, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
}

inline std::vector<unsigned char> Pdu(uint32_t cmd, uint32_t seq, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> p(kHeader);
  p.insert(p.end(), body.begin(), body.end());
  Put32(p, 0, static_cast<uint32_t>(p.size()));
  Put32(p, 4, cmd);
  Put32(p, 8, seq);
  return p;
}

// A 3.0 CMPP_SUBMIT body: one destination, 70 UCS-2 characters.
inline std::vector<unsigned char> SubmitBody() {
  std::vector<unsigned char> b(8, 0);
  for (unsigned char x : {1, 1, 1, 0}) b.push_back(x);
  PutText(b, "BENCH", 10);
  b.push_back(0);
  PutText(b, "", 32);
  for (unsigned char x : {0, 0, 0, 8}) b.push_back(x);
  PutText(b, "SP0001", 6);
  PutText(b, "01", 2);
  PutText(b, "000000", 6);
  PutText(b, "", 17);
  PutText(b, "", 17);
  PutText(b, "10650001", 21);
  b.push_back(1);
  PutText(b, "13900001111", 32);
  b.push_back(0);
  b.push_back(140);
  for (int i = 0; i < 70; ++i) {  // 四, whose UTF-16 low byte is 0xDB
    b.push_back(0x56);
    b.push_back(0xDB);
  }
  PutText(b, "", 20);
  return b;
}

inline bool SendAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool RecvAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline int Listener(unsigned short* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A 3.0 CMPP_CONNECT body; the digest is left to the caller.
inline std::vector<unsigned char> ConnectBody(const std::string& name, const unsigned char auth[16],
                                              unsigned char version, uint32_t timestamp) {
  std::vector<unsigned char> c;
  PutText(c, name, 6);
  c.insert(c.end(), auth, auth + 16);
  c.push_back(version);
  c.resize(c.size() + 4);
  Put32(c, c.size() - 4, timestamp);
  return c;
}

// What a plain competent peer does with a stream: one recv takes whatever has
// arrived, every whole PDU in it is handed to `onPdu(pdu, length)`, a cut
// one waits for the next recv. False when the peer closed, the read failed,
// a Total_Length cannot be framed, or onPdu returned false.
class PduReader {
 public:
  template <class OnPdu>
  bool ReadSome(int fd, OnPdu&& onPdu) {
    ssize_t r;
    do {
      r = ::recv(fd, in_.data() + have_, in_.size() - have_, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    have_ += static_cast<size_t>(r);
    size_t at = 0;
    bool ok = true;
    while (ok && have_ - at >= kHeader) {
      uint32_t len = Get32(&in_[at]);
      if (len < kHeader || len > in_.size()) return false;
      if (have_ - at < len) break;
      ok = onPdu(&in_[at], len);
      at += len;
    }
    std::memmove(in_.data(), in_.data() + at, have_ - at);
    have_ -= at;
    return ok;
  }

 private:
  std::vector<unsigned char> in_ = std::vector<unsigned char>(1 << 16);
  size_t have_ = 0;
};

// A connected, logged-in socket (TCP_NODELAY), or -1.
inline int ConnectAndLogin(unsigned short port, const std::vector<unsigned char>& connectBody) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto login = Pdu(kConnect, 1, connectBody);
  unsigned char resp[kHeader + 21];
  if (!SendAll(fd, login.data(), login.size()) || !RecvAll(fd, resp, sizeof resp) ||
      Get32(resp + 4) != kConnectResp || Get32(resp + kHeader) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One SP: connects, logs in with `connectBody`, keeps `window` submits in
// flight until `n` are answered, reading the answers on the same thread.
// burst: the submits that refill the window after a read leave in one send
// (else one send each). False when any step fails.
inline bool RunSp(unsigned short port, const std::vector<unsigned char>& connectBody, int window, long n,
                  bool burst = false) {
  int fd = ConnectAndLogin(port, connectBody);
  if (fd < 0) return false;
  auto submit = Pdu(kSubmit, 0, SubmitBody());
  long sent = 0, answered = 0;
  uint32_t seq = 2;
  PduReader reader;
  std::vector<unsigned char> out;
  bool ok = true;
  while (ok && answered < n) {
    while (sent < n && sent - answered < window) {
      Put32(submit, 8, seq++);
      if (burst)
        out.insert(out.end(), submit.begin(), submit.end());
      else if (!SendAll(fd, submit.data(), submit.size()))
        ok = false;
      ++sent;
    }
    if (!out.empty() && !SendAll(fd, out.data(), out.size())) ok = false;
    out.clear();
    if (!reader.ReadSome(fd, [&](const unsigned char* pdu, uint32_t) {
          if (Get32(pdu + 4) == kSubmitResp) ++answered;
          return true;
        }))
      break;
  }
  ::close(fd);
  return ok && answered == n;
}

// A gateway as fast as a plain one gets: every login accepted (no digest
// check), every submit answered at once with Result 0, heartbeats and
// terminates answered; the answers to what one recv brought leave in one
// send. A thread per connection; runs until the process ends.
inline void ServeGateway(int listenFd) {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd] {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      PduReader reader;
      std::vector<unsigned char> out;
      uint64_t msgId = 0;
      bool open = true;
      auto answer = [&](uint32_t cmd, uint32_t seq, size_t bodyLength) -> unsigned char* {
        const size_t at = out.size();
        out.resize(at + kHeader + bodyLength, 0);
        const uint32_t head[3] = {htonl(static_cast<uint32_t>(kHeader + bodyLength)), htonl(cmd), htonl(seq)};
        std::memcpy(out.data() + at, head, kHeader);
        return out.data() + at + kHeader;
      };
      while (open && reader.ReadSome(fd, [&](const unsigned char* pdu, uint32_t) {
        const uint32_t cmd = Get32(pdu + 4), seq = Get32(pdu + 8);
        if (cmd == kConnect) {
          answer(kConnectResp, seq, 21)[20] = 0x30;  // Status 0, AuthenticatorISMG, Version
        } else if (cmd == kSubmit) {
          const uint64_t id = ++msgId;
          unsigned char* body = answer(kSubmitResp, seq, 12);  // Msg_Id, Result 0
          for (int i = 0; i < 8; ++i) body[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
        } else if (cmd == kActiveTest) {
          answer(kActiveTestResp, seq, 1);
        } else if (cmd == kTerminate) {
          answer(kTerminateResp, seq, 0);
          open = false;
        }
        return true;
      })) {
        if (!out.empty() && !SendAll(fd, out.data(), out.size())) break;
        out.clear();
      }
      if (!out.empty()) SendAll(fd, out.data(), out.size());
      ::close(fd);
    }).detach();
  }
}

}  // namespace bench
