/*
 * Shared test fixtures behind one set of free functions and small types. Log lines from the
 * library's printf-style callback and the messages from its client and server callbacks land in
 * mutex-guarded stores, which tests read or wait on with a time-out. The login check answers from
 * a map of known SPs that `SetKnownSps` fills, and records each attempt so `LastLogin` can report
 * it. Raw PDUs are built big-endian with zero-padded text fields, and read back through
 * `ReadBytes` and `ReadPdu`. The sockets are loopback listeners, socket pairs and a raw SP that
 * sends one CMPP_CONNECT.
 */
#include "test_support.h"

#include <cerrno>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace gwtest {

namespace {
// Guards `g_logs`; `g_logCv` is notified after each append so `WaitForLog` re-checks its
// predicate.
std::mutex g_logMutex;
std::vector<std::string> g_logs;
std::condition_variable g_logCv;

// Guards both the known-SP map and the record of the last login attempt, which `CheckLogin` writes
// from whatever thread the server calls it on.
std::mutex g_spMutex;
std::map<std::string, KnownSp> g_sps;
LoginSeen g_lastLogin;
}  // namespace

void CaptureLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the text. It consumes a copy of the list, because a `va_list`
  // can't be walked twice. A negative result (format error) leaves `text` empty.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is one more than the text, so the terminating '\0' goes into the string's own
  // terminator slot and `text` holds exactly n characters.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_logs.push_back(std::move(text));
  }
  // Notified outside the lock, so a woken `WaitForLog` doesn't block straight away on the mutex.
  g_logCv.notify_all();
}

std::vector<std::string> Logs() {
  std::lock_guard<std::mutex> g(g_logMutex);
  return g_logs;
}

void ClearLogs() {
  std::lock_guard<std::mutex> g(g_logMutex);
  g_logs.clear();
}

bool HasLog(const std::string& part) {
  std::lock_guard<std::mutex> g(g_logMutex);
  for (const auto& l : g_logs)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

bool WaitForLog(const std::string& part, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(g_logMutex);
  // The predicate runs before the first wait, so a line logged before the call counts at once;
  // spurious wake-ups just re-scan.
  return g_logCv.wait_for(g, timeout, [&] {
    for (const auto& l : g_logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

Inbox<gwlink::cmpp_smgtosp>& ClientInbox() {
  // Function-local statics are built on first use, which happens from the library's callback
  // threads as well as from tests.
  static Inbox<gwlink::cmpp_smgtosp> box;
  return box;
}

Inbox<gwlink::cmpp_sptosmg>& ServerInbox() {
  static Inbox<gwlink::cmpp_sptosmg> box;
  return box;
}

void OnClientMessage(gwlink::cmpp_smgtosp msg) { ClientInbox().Push(msg); }
void OnServerMessage(gwlink::cmpp_sptosmg msg) { ServerInbox().Push(msg); }

void SetKnownSps(const std::map<std::string, KnownSp>& sps) {
  std::lock_guard<std::mutex> g(g_spMutex);
  g_sps = sps;
  // Also resets the record of the last attempt, so `LastLogin().calls` counts only logins since
  // this call.
  g_lastLogin = LoginSeen{};
}

std::vector<unsigned char> AuthSource(const std::string& name, const std::string& secret, unsigned int timestamp) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  // The name is cut to six characters, and the timestamp is written as ten zero-padded digits (42
  // becomes "0000000042"). The input is then name, nine zero bytes, secret and those digits.
  std::string input = name.substr(0, 6) + std::string(9, '\0') + secret + digits;
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  md5.finalize();
  std::vector<unsigned char> out(16);
  md5.raw_digest(out.data());
  return out;
}

bool CheckLogin(const char* sourceAddr, const unsigned char* authenticationSource, unsigned int timestamp,
                const char* peerAddress, unsigned char* authenticationIsmg, char* serviceCode) {
  std::lock_guard<std::mutex> g(g_spMutex);
  // The attempt is recorded before any check, so refused logins also show up in `LastLogin`.
  g_lastLogin.sourceAddr = sourceAddr;
  g_lastLogin.auth.assign(authenticationSource, authenticationSource + 16);
  g_lastLogin.timestamp = timestamp;
  ++g_lastLogin.calls;
  auto it = g_sps.find(sourceAddr);
  if (it == g_sps.end() || std::string(peerAddress) != "127.0.0.1") return false;
  if (AuthSource(sourceAddr, it->second.secret, timestamp) != g_lastLogin.auth) return false;
  // AuthenticationISMG: Status 0 as four bytes, the received digest, the secret.
  std::string input(4, '\0');
  input.append(reinterpret_cast<const char*>(authenticationSource), 16);
  input += it->second.secret;
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  md5.finalize();
  md5.raw_digest(authenticationIsmg);
  std::snprintf(serviceCode, 260, "%s", it->second.serviceCode.c_str());
  return true;
}

LoginSeen LastLogin() {
  std::lock_guard<std::mutex> g(g_spMutex);
  return g_lastLogin;
}

// If `socketpair` fails, `a` and `b` stay default-constructed and tests using them fail on their
// first send or receive.
SocketPair::SocketPair() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    a = TCPSocket(static_cast<unsigned int>(fds[0]));
    b = TCPSocket(static_cast<unsigned int>(fds[1]));
  }
}

SocketPair::~SocketPair() {
  a.Close();
  b.Close();
}

std::vector<unsigned char> ReadBytes(TCPSocket& s, size_t n, int timeoutSeconds) {
  std::vector<unsigned char> out(n);
  if (s.Receive(reinterpret_cast<char*>(out.data()), static_cast<int>(n), timeoutSeconds) != 0) return {};
  return out;
}

std::vector<unsigned char> ReadPdu(TCPSocket& s, int timeoutSeconds) {
  std::vector<unsigned char> pdu = ReadBytes(s, 12, timeoutSeconds);
  if (pdu.empty()) return {};
  uint32_t total = U32At(pdu, 0);
  // A header claiming fewer than 12 bytes or more than 4108 (12 plus 4096) is refused, so a
  // corrupt length can't make the body read huge.
  if (total < 12 || total > 4108) return {};
  std::vector<unsigned char> body = ReadBytes(s, total - 12, timeoutSeconds);
  // A 12-byte PDU has no body, so an empty body is a failure only when one was expected.
  if (total > 12 && body.empty()) return {};
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

bool Silent(TCPSocket& s, int timeoutSeconds) {
  pollfd p{static_cast<int>(s.m_hSocket), POLLIN, 0};
  return poll(&p, 1, timeoutSeconds * 1000) == 0;
}

bool PeerClosed(TCPSocket& s, int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char b[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{static_cast<int>(s.m_hSocket), POLLIN, 0};
    // Polls in 100 ms slices so the deadline is checked even while nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(static_cast<int>(s.m_hSocket), b, sizeof b, 0);
    // Data that does arrive is read and dropped; only a zero-byte read (orderly close) or an error
    // ends the wait with true.
    if (n <= 0) return true;  // closed (or reset)
  }
  return false;
}

bool SendBytes(TCPSocket& s, const std::vector<unsigned char>& bytes) {
  return s.Send(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 5) == 0;
}

namespace {
unsigned short PortOf(const TCPSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(static_cast<int>(s.m_hSocket), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

// Binds port 0 so the kernel chooses a port, then closes the socket so a server can bind that port
// itself.
unsigned short FreePort() {
  TCPSocket s;
  s.Create(SOCK_STREAM);
  s.Bind(0, "127.0.0.1");
  unsigned short port = PortOf(s);
  s.Close();
  return port;
}

RawListener::RawListener() {
  sock.Create(SOCK_STREAM);
  sock.Bind(0, "127.0.0.1");
  sock.Listen(16);
  port = PortOf(sock);
}

RawListener::~RawListener() { sock.Close(); }

bool RawListener::Accept(TCPSocket& conn, std::chrono::milliseconds timeout) {
  // Signals may interrupt the wait (the signal tests): it goes on for the time left.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p{static_cast<int>(sock.m_hSocket), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Each poll waits only for the time left, clamped to 0, so repeated interruptions can't
    // stretch the total wait past `timeout`.
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) break;
    // EINTR restarts the wait only while time remains. A time-out (r == 0) or any other error
    // returns false.
    if (r < 0 && errno == EINTR && left.count() > 0) continue;
    return false;
  }
  return sock.Accept(&conn) == 0 && conn.m_hSocket != TCPSocket::kInvalidSocket;
}

uint32_t U32At(const std::vector<unsigned char>& pdu, size_t offset) {
  // Big-endian: bytes 00 00 00 0c give 12.
  return (static_cast<uint32_t>(pdu[offset]) << 24) | (static_cast<uint32_t>(pdu[offset + 1]) << 16) |
         (static_cast<uint32_t>(pdu[offset + 2]) << 8) | pdu[offset + 3];
}

void PutU32(std::vector<unsigned char>& pdu, size_t offset, uint32_t v) {
  pdu[offset] = static_cast<unsigned char>(v >> 24);
  pdu[offset + 1] = static_cast<unsigned char>(v >> 16);
  pdu[offset + 2] = static_cast<unsigned char>(v >> 8);
  pdu[offset + 3] = static_cast<unsigned char>(v);
}

std::vector<unsigned char> MakePdu(uint32_t cmd, uint32_t seq, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> pdu;
  pdu.reserve(12 + body.size());
  pdu.resize(12);
  PutU32(pdu, 0, static_cast<uint32_t>(12 + body.size()));
  PutU32(pdu, 4, cmd);
  PutU32(pdu, 8, seq);
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

namespace {
// Cuts `text` to `width` bytes and pads with zeros to exactly `width`, so fixed-width fields stay
// aligned.
void PutText(std::vector<unsigned char>& v, const std::string& text, size_t width) {
  std::string t = text.substr(0, width);
  v.insert(v.end(), t.begin(), t.end());
  v.insert(v.end(), width - t.size(), 0);
}
}  // namespace

std::vector<unsigned char> SubmitBody(int n, const std::string& content, const std::string& serviceId,
                                      const std::string& srcId) {
  // The fields before the destinations take 129 bytes. Each destination adds 32, and the tail adds
  // 1 + 1 + content + 20. For n = 100 and content "x" that is 151 + 3200 + 1 bytes, which is 163 +
  // 3200 + 1 with the header.
  std::vector<unsigned char> b;
  b.reserve(256 + content.size());
  b.resize(8);                      // Msg_Id
  b.insert(b.end(), {1, 1, 1, 0});     // Pk_total, Pk_number, Registered_Delivery, Msg_Level
  PutText(b, serviceId, 10);
  b.push_back(0);  // Fee_UserType
  PutText(b, "", 32);
  b.insert(b.end(), {0, 0, 0, 15});  // Fee_terminal_type, TP_pid, TP_udhi, Msg_Fmt
  PutText(b, "SP0001", 6);
  PutText(b, "01", 2);
  PutText(b, "000000", 6);
  PutText(b, "", 17);
  PutText(b, "", 17);
  PutText(b, srcId, 21);
  b.push_back(static_cast<unsigned char>(n));
  // Destination i is "1390000" followed by 1000 + i, so i = 0 gives "13900001000" and i = 99 gives
  // "13900001099".
  for (int i = 0; i < n; ++i) PutText(b, "1390000" + std::to_string(1000 + i), 32);
  b.push_back(0);  // Dest_terminal_type
  // Msg_Length is one byte, so content longer than 255 bytes wraps in this field.
  b.push_back(static_cast<unsigned char>(content.size()));
  b.insert(b.end(), content.begin(), content.end());
  PutText(b, "LINK", 20);
  return b;
}

std::vector<unsigned char> DeliverBody(uint64_t msgIdWire, unsigned char registeredDelivery,
                                       const std::vector<unsigned char>& content) {
  std::vector<unsigned char> b(8);
  // The id is copied in the caller's byte order; `msgIdWire` is expected to be already in wire
  // order.
  std::memcpy(b.data(), &msgIdWire, 8);
  PutText(b, "10650001", 21);
  PutText(b, "SVC", 10);
  b.insert(b.end(), {0, 0, 15});
  PutText(b, "13900001111", 32);
  b.push_back(0);
  b.push_back(registeredDelivery);
  b.push_back(static_cast<unsigned char>(content.size()));
  b.insert(b.end(), content.begin(), content.end());
  PutText(b, "LINKID", 20);
  return b;
}

int RawSp::Login(unsigned short port, const std::string& name, const std::string& secret, unsigned char version,
                 uint32_t* status, gwlink::cmpp_smgtosp* answer) {
  if (int r = sock.Create(SOCK_STREAM)) return r;
  if (int r = sock.Connect("127.0.0.1", port)) return r;
  if (int r = codec.SendConnect(sock, codec.IncreaseSeqId(), name.c_str(), secret.c_str(), version)) return r;
  gwlink::cmpp_smgtosp resp{};
  unsigned int decode = 0;
  int r = codec.RecvSmgMsg(sock, &resp, decode);
  if (r != 0) return r;
  // A reply that is not CMPP_CONNECT_RESP, or that failed to decode, gives 4. Socket and codec
  // failures pass their own codes through.
  if (resp.Command_Id != gwlink::CMPP_CONNECT_RESP || decode != 0) return 4;
  if (status) *status = resp.Body.Connect_Resp.Status;
  if (answer) *answer = resp;
  return 0;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

bool WaitThreadsAtMost(int count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Re-counts every 20 ms until the count drops or the deadline passes.
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace gwtest
