// Shared fixtures of the library's tests: log capture, callback inboxes, a
// codec with its protected members opened, socket pairs, loopback listeners,
// raw PDU building and the login check the test gateway uses.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/MD5.h"
#include "common/TCPSocket.h"
#include "gwlink/gwlink.h"

namespace gwtest {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // generous: waits end as soon as their condition holds

// A packed record's field as a value: the test macros bind references, which
// a field at an unaligned offset must not be bound to.
template <typename T>
T Val(T v) {
  return v;
}

// --- log capture (the library's printf-style callback) ---
void CaptureLog(const char* format, ...);
std::vector<std::string> Logs();
void ClearLogs();
bool WaitForLog(const std::string& part, std::chrono::milliseconds timeout = kWait);
bool HasLog(const std::string& part);

// --- callback inboxes ---
template <typename T>
class Inbox {
 public:
  void Push(const T& v) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(v);
    }
    cv_.notify_all();
  }
  // Takes the first message that matches; false after the time-out.
  bool Take(const std::function<bool(const T&)>& match, T& out, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> g(m_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (match(*it)) {
          out = *it;
          q_.erase(it);
          return true;
        }
      }
      if (cv_.wait_until(g, deadline) == std::cv_status::timeout) return false;
    }
  }
  bool TakeCommand(uint32_t cmd, T& out, std::chrono::milliseconds timeout = kWait) {
    return Take([cmd](const T& m) { return m.Command_Id == cmd; }, out, timeout);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    q_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

Inbox<gwlink::cmpp_smgtosp>& ClientInbox();
Inbox<gwlink::cmpp_sptosmg>& ServerInbox();
void OnClientMessage(gwlink::cmpp_smgtosp msg);
void OnServerMessage(gwlink::cmpp_sptosmg msg);

// --- the test gateway's login check: SPs it knows, and what it last saw ---
struct KnownSp {
  std::string secret;
  std::string serviceCode;
};
void SetKnownSps(const std::map<std::string, KnownSp>& sps);
bool CheckLogin(const char* sourceAddr, const unsigned char* authenticationSource, unsigned int timestamp,
                const char* peerAddress, unsigned char* authenticationIsmg, char* serviceCode);
struct LoginSeen {
  std::string sourceAddr;
  std::vector<unsigned char> auth;
  unsigned int timestamp = 0;
  int calls = 0;
};
LoginSeen LastLogin();
// MD5 over the name, nine zeros, the secret and the ten timestamp digits.
std::vector<unsigned char> AuthSource(const std::string& name, const std::string& secret, unsigned int timestamp);

// --- a codec with its protected members opened ---
class TestCodec : public gwlink::CCmpp {
 public:
  explicit TestCodec(int timeout = 2, gwlink::LogCallback log = nullptr) {
    m_nTimeout = timeout;
    m_pfnLog = log;
  }
  void SetLog(gwlink::LogCallback log) { m_pfnLog = log; }
  void SetIsmgCode(const char* code) {
    std::snprintf(m_szIsmgCode, sizeof m_szIsmgCode, "%.*s", int(sizeof m_szIsmgCode - 1), code);
  }
  void SetMiscId(const char* id) { std::snprintf(m_szMiscId, sizeof m_szMiscId, "%.*s", int(sizeof m_szMiscId - 1), id); }
  using CCmpp::ComposeCmppPkg;
  using CCmpp::IncreaseLinkSeqId;
  using CCmpp::IncreaseSeqId;
  using CCmpp::LogHex;
  using CCmpp::RecvSmgMsg;
  using CCmpp::RecvSpMsg;
  using CCmpp::SendActiveTest;
  using CCmpp::SendActiveTestResp;
  using CCmpp::SendCancel;
  using CCmpp::SendCancelResp;
  using CCmpp::SendConnect;
  using CCmpp::SendConnectResp;
  using CCmpp::SendDeliver;
  using CCmpp::SendDeliverResp;
  using CCmpp::SendQuery;
  using CCmpp::SendQueryResp;
  using CCmpp::SendSubmit;
  using CCmpp::SendSubmitResp;
  using CCmpp::SendTerminate;
  using CCmpp::SendTerminateResp;
  using CCmpp::TracePkg;
};

// --- sockets ---
// A connected stream pair on one host (no network involved).
struct SocketPair {
  TCPSocket a, b;
  SocketPair();
  ~SocketPair();
};
// Reads exactly n bytes; empty on failure.
std::vector<unsigned char> ReadBytes(TCPSocket& s, size_t n, int timeoutSeconds = 5);
// Reads one whole PDU (header and body); empty on failure.
std::vector<unsigned char> ReadPdu(TCPSocket& s, int timeoutSeconds = 5);
// True when nothing arrives within the time (the peer may also have closed: false then).
bool Silent(TCPSocket& s, int timeoutSeconds = 1);
// True when the peer closed the connection within the time.
bool PeerClosed(TCPSocket& s, int timeoutSeconds = 5);
bool SendBytes(TCPSocket& s, const std::vector<unsigned char>& bytes);

// A port on 127.0.0.1 that the kernel just handed out (for a server that binds it itself).
unsigned short FreePort();

// A listener on 127.0.0.1 with a kernel-chosen port.
struct RawListener {
  TCPSocket sock;
  unsigned short port = 0;
  RawListener();
  ~RawListener();
  // Waits for one connection; false after the time-out.
  bool Accept(TCPSocket& conn, std::chrono::milliseconds timeout = kWait);
};

// --- raw PDUs ---
uint32_t U32At(const std::vector<unsigned char>& pdu, size_t offset);
void PutU32(std::vector<unsigned char>& pdu, size_t offset, uint32_t v);
// Header (Total_Length set to the final size) followed by the body.
std::vector<unsigned char> MakePdu(uint32_t cmd, uint32_t seq, const std::vector<unsigned char>& body);
// A 3.0 CMPP_SUBMIT body with n destinations "1390000000<i>" and the given content.
std::vector<unsigned char> SubmitBody(int n, const std::string& content, const std::string& serviceId = "SVC",
                                      const std::string& srcId = "1065");
// A 3.0 CMPP_DELIVER body with the given Registered_Delivery and content.
std::vector<unsigned char> DeliverBody(uint64_t msgIdWire, unsigned char registeredDelivery,
                                       const std::vector<unsigned char>& content);
std::vector<unsigned char> Bytes(const std::string& s);

// A raw SP: logs in to a gateway with the given version byte.
struct RawSp {
  TCPSocket sock;
  TestCodec codec{2};
  // 0 when connected and CMPP_CONNECT_RESP arrived; status holds its Status.
  int Login(unsigned short port, const std::string& name, const std::string& secret, unsigned char version,
            uint32_t* status = nullptr, gwlink::cmpp_smgtosp* answer = nullptr);
  ~RawSp() { sock.Close(); }
};

// Threads of this process.
int ThreadCount();
// The count to compare with after a test's own threads have ended: taken
// after one thread has run, since a sanitizer's runtime starts a helper
// thread of its own with the process's first thread.
int BaselineThreadCount();
// Waits until the process has at most `count` threads.
bool WaitThreadsAtMost(int count, std::chrono::milliseconds timeout = kWait);

}  // namespace gwtest
