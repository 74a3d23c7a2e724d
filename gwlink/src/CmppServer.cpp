// CCmppServer: listening, the accept loop, one thread per connection that
// runs its login (the owner's check) and then reads its PDUs, the client
// list, Deliver by service code, Release.
#include "gwlink/CmppServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "TrackedThread.h"
#include "Wire.h"
#include "WorkerCmpp.h"
#include "common/MySync.h"
#include "common/PduRead.h"
#include "common/ThreadPool.h"
#include "gwlink/Helpers.h"
#include "platform/wsaerror.h"

namespace gwlink {

namespace {
constexpr int kListenBacklog = 15;
constexpr auto kAcceptStopWait = std::chrono::milliseconds(3000);
constexpr int kMinimumTimeout = 1;  // a time-out of 0 would make every idle read a busy poll
// Read time-outs in a row after which a logged-in SP that sends nothing, not
// even a link test, is dropped.
constexpr int kSilentTimeoutsToDrop = 3;
// Connections whose login is still being read, each on a thread and a
// descriptor of its own. A connection beyond them closes the oldest one, so
// a flood of connections that never log in cannot take every descriptor or
// thread of the process, and an SP that sends its login at once is served.
constexpr int kMaxPendingLogins = 64;
// After an accept that failed for want of descriptors, buffers or memory
// (or for a connection the peer reset before it was taken), the accept
// thread waits this long and goes on: the resources come back as
// connections close.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a reader whose tasks are all in use waits for one before it looks
// at the stop flag again.
constexpr auto kTaskWait = std::chrono::milliseconds(200);
// CMPP_CONNECT_RESP status for a protocol version this gateway does not
// speak: the protocol's "version too high" only for one above 3.0, its code
// for other errors for a lower one.
constexpr uint32_t kStatusVersionTooHigh = 4;
constexpr uint32_t kStatusOtherError = 5;

bool AcceptCanGoOn(int error) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, ENETDOWN, ENETUNREACH, EHOSTDOWN,
                EHOSTUNREACH, ENONET})
    if (error == platform::WsaErrorFromErrno(e)) return true;
  return false;
}

// The versions a CMPP 3.0 gateway logs in: 3.0 itself, and the 0 (MT-only)
// and 1 (MO-only) of the double-link mode.
bool VersionSpoken(unsigned char version) { return version == 0 || version == 1 || version == kCmppVersion30; }

// CMPP_CONNECT_RESP in the CMPP 2.0 layout (a one-byte Status), for a client
// of that version or older: it reads a refusal there and not a status 0.
std::vector<unsigned char> ConnectRespV20(uint32_t seq, unsigned char status) {
  static const unsigned char kNoDigest[16] = {0};
  detail::PduWriter w(CMPP_CONNECT_RESP, seq);
  w.U8(status);
  w.Bytes(kNoDigest, sizeof kNoDigest);
  w.U8(kCmppVersion30);
  const uint32_t n = w.Finish();
  return std::vector<unsigned char>(w.Data(), w.Data() + n);
}

// The connections whose CMPP_CONNECT is being read, oldest first, at most
// kMaxPendingLogins. Owned by the server's internals, under its own lock:
// the accept thread admits, each login's thread removes its connection once
// the read has ended and before it closes the socket, so a handle in the
// list is always still open.
class LoginCap {
 public:
  // Admits the connection; when the cap is reached, the oldest one is shut
  // down (its read fails at once) to make room: a flood cannot keep a
  // prompt login out. True when one was shut down.
  bool Admit(unsigned int socket) {
    std::lock_guard<std::mutex> g(mu_);
    bool evicted = false;
    if (pending_.size() >= static_cast<size_t>(kMaxPendingLogins)) {
      ::shutdown(static_cast<int>(pending_.front()), SHUT_RDWR);
      pending_.pop_front();
      evicted = true;
    }
    pending_.push_back(socket);
    return evicted;
  }
  void Decided(unsigned int socket) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(pending_.begin(), pending_.end(), socket);
    if (it != pending_.end()) pending_.erase(it);
  }

 private:
  std::mutex mu_;
  std::deque<unsigned int> pending_;
};
}  // namespace

// One listed SP connection. Its send lock serialises every send on the
// socket (the reader's automatic answers and Deliver), so a peer that does
// not read holds up only its own sends. `closed` is set, under the send lock,
// before the socket is closed: a sender that finds it set must not use the
// handle, which may belong to a new connection by then.
struct CCmppServer::Connection {
  MyCriticalSection sendLock;
  unsigned int socket = 0;
  bool closed = false;
};

// Owned by the server. `lock` (the server lock) guards the client list,
// `connections` and `reserved`; it is never held across a socket wait. It may
// be taken while a connection's send lock is held (a send looks its lock up),
// never the other way round.
struct CCmppServer::Internals {
  MyCriticalSection lock;
  std::map<unsigned int, std::shared_ptr<Connection>> connections;  // the listed ones, by socket
  int reserved = 0;  // logins answered as accepted but not listed yet
  LoginCap logins;
  CThreadPool pool;
  CWorkerCmpp worker;
  detail::ThreadTracker threads;
  std::shared_ptr<detail::ThreadEnd> acceptEnd;
  unsigned int acceptHandle = 0;  // the listening handle the accept thread uses
};

struct CCmppServer::ClientThreadArg {
  CCmppServer* server;
  TCPSocket sock;
};

CCmppServer::CCmppServer()
    : m_nPort(kDefaultPort),
      m_szBindAddr{},
      m_bStop(true),
      m_nClientCount(0),
      m_nRunning(0),
      m_pfnMessage(nullptr),
      m_pfnCheckLogin(nullptr),
      m_p(std::make_unique<Internals>()) {
  SetSendLockSource(&CCmppServer::ConnectionSendLock);
}

namespace {
// The connection whose reader runs on this thread: its automatic answers find
// their send lock without the server lock. Set and cleared by that reader,
// which holds the connection alive meanwhile.
struct ReaderConnection {
  const CCmppServer* server = nullptr;
  unsigned int socket = 0;
  MySync* sendLock = nullptr;
};
thread_local ReaderConnection t_reader;
}  // namespace

MySync* CCmppServer::ConnectionSendLock(CCmpp* owner, unsigned int socket) {
  auto* server = static_cast<CCmppServer*>(owner);
  if (t_reader.server == server && t_reader.socket == socket) return t_reader.sendLock;
  MyLockGuard g(server->m_p->lock);
  auto it = server->m_p->connections.find(socket);
  // Before listing only the login's own thread sends on the socket.
  return it == server->m_p->connections.end() ? nullptr : &it->second->sendLock;
}

std::shared_ptr<CCmppServer::Connection> CCmppServer::FindConnection(unsigned int socket) {
  MyLockGuard g(m_p->lock);
  auto it = m_p->connections.find(socket);
  return it == m_p->connections.end() ? nullptr : it->second;
}

void CCmppServer::BreakLink(Connection& conn) {
  MyLockGuard g(conn.sendLock);
  // A send that failed may have left part of a PDU behind: the stream is
  // lost. Shutting it down ends the connection's reader, which removes it.
  if (!conn.closed) ::shutdown(static_cast<int>(conn.socket), SHUT_RDWR);
}

CCmppServer::~CCmppServer() {
  // Threads that still run would use this object: stop them and wait for them.
  if (m_nRunning) Release();
  m_bStop = true;
  m_p->threads.WaitAll();
  m_Listen.Close();
}

void CCmppServer::Logf(const char* format, ...) {
  if (!m_pfnLog) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogText(text);
}

int CCmppServer::Start(const std::string& bindAddress, int port, SpMessageCallback onMessage, LogCallback log,
                       LoginCheckCallback checkLogin, const std::string& ismgCode, const std::string& miscId,
                       int socketTimeout) {
  if (m_nRunning) {
    Logf("系统已经运行.");
    return 1;
  }
  // An accept thread of an earlier run that outlived its stop wait ends first.
  if (m_p->acceptEnd) {
    m_p->acceptEnd->Wait();
    m_p->acceptEnd.reset();
  }
  std::memset(m_szBindAddr, 0, sizeof m_szBindAddr);
  bindAddress.copy(m_szBindAddr, sizeof m_szBindAddr - 1);
  m_nPort = port;
  m_pfnMessage = onMessage;
  m_pfnLog = log;
  m_pfnCheckLogin = checkLogin;
  std::memset(m_szIsmgCode, 0, sizeof m_szIsmgCode);
  ismgCode.copy(m_szIsmgCode, sizeof m_szIsmgCode - 1);
  std::memset(m_szMiscId, 0, sizeof m_szMiscId);
  miscId.copy(m_szMiscId, sizeof m_szMiscId - 1);
  m_nTimeout = std::max(socketTimeout, kMinimumTimeout);
  m_bStop = false;

  int r = LocalListen();
  if (r != 0) {
    m_bStop = true;
    m_Listen.Close();
    return r;
  }
  m_p->pool.Create(PoolMinimum(), PoolMaximum());
  m_p->acceptHandle = m_Listen.m_hSocket;
  int error = 0;
  m_p->acceptEnd = m_p->threads.Start([this] { CmppServFunc(this); }, &error);
  if (!m_p->acceptEnd) {
    m_bStop = true;
    (void)m_p->pool.Stop();  // nothing was posted yet
    m_Listen.Close();
    return platform::WsaErrorFromErrno(error);
  }
  m_nRunning = 1;
  return 0;
}

int CCmppServer::LocalListen() {
  m_Listen.Close();
  int r = m_Listen.Create(SOCK_STREAM);
  if (r != 0) {
    Logf("创建套接字失败,错误代码:%d.\n", r);
    return r;
  }
  r = m_Listen.Bind(static_cast<unsigned short>(m_nPort), m_szBindAddr);
  if (r != 0) {
    Logf("绑定失败,错误代码:%d.\n", r);
    return r;
  }
  r = m_Listen.Listen(kListenBacklog);
  if (r != 0) {
    Logf("监听失败,错误代码:%d.\n", r);
    return r;
  }
  Logf("开始监听连接.\n");
  return 0;
}

void CCmppServer::Release() {
  if (!m_nRunning) {
    m_Listen.Close();
    Logf("系统没有启动.");
    return;
  }
  try {
    m_bStop = true;
    // Shutting the listener down wakes the blocked accept; the handle is closed
    // once the accept thread is done with it, so it cannot be reused under it.
    if (m_Listen.m_hSocket != 0 && m_Listen.m_hSocket != TCPSocket::kInvalidSocket)
      ::shutdown(static_cast<int>(m_Listen.m_hSocket), SHUT_RDWR);
    // What callbacks held past the stop's wait left queued is not delivered.
    if (const size_t undelivered = m_p->pool.Stop().size())
      Logf("%u条消息未交付:回调未在终止时限内返回.\n", static_cast<unsigned>(undelivered));
    if (m_p->acceptEnd && m_p->acceptEnd->WaitFor(kAcceptStopWait)) m_p->acceptEnd.reset();
    if (!m_p->acceptEnd) m_Listen.Close();
    Logf("系统正常终止.");
    m_nRunning = 0;
  } catch (...) {
    Logf("停止过程出现异常.");
  }
}

void CCmppServer::CmppServFunc(CCmppServer* server) { server->CmppServProc(); }

void CCmppServer::CmppClientFunc(ClientThreadArg* arg) {
  std::unique_ptr<ClientThreadArg> owned(arg);
  owned->server->CmppClientProc(&owned->sock);
}

void CCmppServer::LoginThenServe(ClientThreadArg* arg) {
  std::unique_ptr<ClientThreadArg> owned(arg);
  if (owned->server->HandleLogin(owned->sock)) CmppClientFunc(owned.release());
}

int CCmppServer::CmppServProc() {
  TCPSocket listener(m_p->acceptHandle);
  // Failed accepts and logins shut down over the cap since the last line
  // about them: one line per burst, not one per connection.
  int failed = 0;
  int evicted = 0;
  while (!m_bStop) {
    TCPSocket conn;
    int r = listener.Accept(&conn);
    if (r != 0) {
      if (!AcceptCanGoOn(r)) {
        Logf("接收连接失败.\n");
        break;
      }
      if (failed++ == 0) Logf("接收连接失败,错误代码:%d,稍后继续接收.\n", r);
      for (auto waited = std::chrono::milliseconds(0); waited < kAcceptPause && !m_bStop;
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool got = conn.m_hSocket != TCPSocket::kInvalidSocket && conn.m_hSocket != 0;
    if (m_bStop || !got) {
      if (got) conn.Close();
      break;
    }
    if (failed != 0) {
      Logf("恢复接收连接,期间接收失败%d次.\n", failed);
      failed = 0;
    }
    if (m_p->logins.Admit(conn.m_hSocket)) {
      if (evicted++ == 0) Logf("待登录的连接已有%d个,关闭其中最早的连接.\n", kMaxPendingLogins);
    } else if (evicted != 0) {
      Logf("待登录的连接少于%d个,期间关闭了%d个最早的连接.\n", kMaxPendingLogins, evicted);
      evicted = 0;
    }
    // Each login runs on a thread of its own: a peer that is slow or silent
    // in its login holds up no other connection.
    auto* arg = new ClientThreadArg{this, conn};  // owned by the thread from here on
    int error = 0;
    if (!m_p->threads.Start([arg] { LoginThenServe(arg); }, &error)) {
      delete arg;
      m_p->logins.Decided(conn.m_hSocket);
      Logf("客户端%d登录失败,RetCode:%d,CmdID:%d,Result:%d.\n\n", static_cast<int>(conn.m_hSocket),
           platform::WsaErrorFromErrno(error), 0, 0);
      conn.Close();
    }
  }
  // A listener that Release left open while this thread still ran is closed by
  // the next Start, Release or the destructor.
  return 0;
}

bool CCmppServer::HandleLogin(TCPSocket& conn) {
  const int handle = static_cast<int>(conn.m_hSocket);
  auto request = std::make_unique<cmpp_sptosmg>();
  cmpp_sptosmg& req = *request;
  unsigned int result = 0;
  // No automatic answers before the login, and the whole CMPP_CONNECT within
  // one time-out however it is dripped.
  int r = RecvSpMsg(conn, &req, result, false);
  m_p->logins.Decided(conn.m_hSocket);  // before any close: the handle may be reused after
  if (r != 0 || req.Command_Id != CMPP_CONNECT || result != 0) {
    Logf("客户端%d登录失败,RetCode:%d,CmdID:%d,Result:%d.\n\n", handle, r, static_cast<int>(req.Command_Id),
         static_cast<int>(result));
    conn.Close();
    return false;
  }
  if (m_bStop) {
    conn.Close();
    return false;
  }
  const cmpp_connect& c = req.Body.Connect;
  std::string source = GetSubStr(c.Source_Addr, sizeof c.Source_Addr);
  unsigned char authSource[16];
  std::memcpy(authSource, c.AuthenticationSource, sizeof authSource);
  if (!VersionSpoken(c.Version)) {
    static const unsigned char kNoDigest[16] = {0};
    const uint32_t status = c.Version > kCmppVersion30 ? kStatusVersionTooHigh : kStatusOtherError;
    if (c.Version > 0x20) {
      SendConnectResp(conn, req.Sequence_Id, status, kNoDigest, kCmppVersion30);
    } else {
      const std::vector<unsigned char> resp = ConnectRespV20(req.Sequence_Id, static_cast<unsigned char>(status));
      conn.Send(reinterpret_cast<const char*>(resp.data()), static_cast<int>(resp.size()), m_nTimeout);
      if (m_pfnLog) LogText(ConvertToHex("SMG->SP:\r\n\t", resp.data(), static_cast<int>(resp.size())));
    }
    Logf("客户端%d登录失败,企业代码:%s,不支持的协议版本:0x%02x.\n\n", handle, source.c_str(),
         static_cast<unsigned>(c.Version));
    conn.Close();
    return false;
  }
  unsigned char authIsmg[16] = {0};
  char serviceCode[260] = {0};
  // Without a login check no login is accepted.
  bool accepted = m_pfnCheckLogin && m_pfnCheckLogin(source.c_str(), authSource, c.Timestamp,
                                                     conn.m_strPeerAddress.c_str(), authIsmg, serviceCode);
  serviceCode[sizeof serviceCode - 1] = '\0';
  if (!accepted) {
    SendConnectResp(conn, req.Sequence_Id, 3, authIsmg, kCmppVersion30);
    conn.Close();
    return false;
  }
  bool full;
  {
    // Logins run side by side: a place in the list is reserved before the answer.
    MyLockGuard g(m_p->lock);
    full = m_nClientCount + m_p->reserved >= kMaxClients;
    if (!full) ++m_p->reserved;
  }
  if (full) {
    static const unsigned char kNoDigest[16] = {0};
    SendConnectResp(conn, req.Sequence_Id, kStatusListFull, kNoDigest, kCmppVersion30);
    Logf("客户端%d登录失败,企业代码:%s,已有%d个客户端登录.\n\n", handle, source.c_str(), kMaxClients);
    conn.Close();
    return false;
  }
  r = SendConnectResp(conn, req.Sequence_Id, 0, authIsmg, kCmppVersion30);
  if (r != 0) {
    {
      MyLockGuard g(m_p->lock);
      --m_p->reserved;
    }
    Logf("发送登录应答失败，客户端%d,企业代码:%s.\n\n", handle, source.c_str());
    conn.Close();
    return false;
  }
  Logf("客户端%d登录成功,企业代码:%s.\n\n", handle, source.c_str());
  {
    MyLockGuard g(m_p->lock);
    --m_p->reserved;
    auto entry = std::make_shared<Connection>();
    entry->socket = conn.m_hSocket;
    m_p->connections[conn.m_hSocket] = std::move(entry);
    AddToList(conn.m_hSocket, source.c_str(), serviceCode, c.Version);
  }
  return true;
}

int CCmppServer::CmppClientProc(TCPSocket* sock) {
  const int handle = static_cast<int>(sock->m_hSocket);
  // Held for the thread's life: the send lock outlives every send of its answers.
  std::shared_ptr<Connection> conn = FindConnection(sock->m_hSocket);
  if (conn) t_reader = ReaderConnection{this, sock->m_hSocket, &conn->sendLock};
  // With a message callback each PDU is decoded straight into one of the
  // link's pool tasks; with all of them in use the reader waits for one.
  std::shared_ptr<TaskRing> ring(new TaskRing(kServerTasksPerLink), ReleaseRing{});
  auto own = std::make_unique<cmpp_sptosmg>();
  PduStream stream;  // the login is read: from here on only this thread reads the socket
  // A link that has gone quiet after a burst keeps only a few tasks, and the
  // freed pages go back to the system.
  stream.SetIdleHook(kIdleAfter, [&ring] {
    if (!ring->ShrinkTo(kServerTasksKeptIdle)) return false;
    GiveMemoryBack();
    return true;
  });
  int silent = 0;
  while (!m_bStop) {
    TaskRing::Ptr task;
    cmpp_sptosmg* msg = own.get();
    if (m_pfnMessage) {
      do {
        task = ring->TakeFree(kTaskWait);
      } while (!task && !m_bStop);
      if (!task) break;
      msg = &task->EmptyServerRecord();
    } else {
      *msg = cmpp_sptosmg{};
    }
    unsigned int result = 0;
    int r = RecvSpMsgFrom(*sock, stream, msg, result);
    if (r == TCPSocket::kTimeout) {
      std::printf("%d超时无消息.\n", handle);
      if (++silent < kSilentTimeoutsToDrop) continue;
      // Three heartbeats missed: the SP is gone or stuck; its place is freed.
      Logf("%d接收消息失败,RetCode:%d.\n", handle, r);
      break;
    }
    silent = 0;
    if (r != 0) {
      Logf("%d接收消息失败,RetCode:%d.\n", handle, r);
      break;
    }
    if (result != 0) {
      Logf("%d接收消息失败,Result:%d.\n", handle, static_cast<int>(result));
      break;
    }
    if (task) {
      task->AddressTo(this);
      // Refused once Release has begun: this reader is done, and the task
      // goes back to its ring undelivered.
      if (!m_p->pool.Post(&m_p->worker, std::move(task))) break;
    }
  }
  t_reader = ReaderConnection{};
  RemoveFromList(sock->m_hSocket);
  return 0;
}

void CCmppServer::AddToList(unsigned int sock, const char* sourceAddr, const char* serviceCode, int version) {
  MyLockGuard g(m_p->lock);
  if (m_nClientCount >= kMaxClients) return;
  ClientEntry& e = m_Clients[m_nClientCount++];
  e.socket = sock;
  e.sourceAddr = sourceAddr ? sourceAddr : "";
  e.serviceCode = serviceCode ? serviceCode : "";
  e.version = version;
}

void CCmppServer::RemoveFromList(unsigned int sock) {
  std::shared_ptr<Connection> conn;
  {
    MyLockGuard g(m_p->lock);
    auto it = m_p->connections.find(sock);
    if (it != m_p->connections.end()) {
      conn = std::move(it->second);
      m_p->connections.erase(it);
    }
    for (int i = 0; i < m_nClientCount; ++i) {
      if (m_Clients[i].socket != sock) continue;
      for (int j = i; j + 1 < m_nClientCount; ++j) m_Clients[j] = std::move(m_Clients[j + 1]);
      m_Clients[--m_nClientCount] = ClientEntry{};
      break;
    }
  }
  if (!conn) {
    TCPSocket(sock).Close();
    return;
  }
  // Outside the server lock: a send in progress on this connection may take
  // up to one time-out, and must end before the handle can be reused.
  MyLockGuard g(conn->sendLock);
  conn->closed = true;
  TCPSocket(sock).Close();
}

unsigned int CCmppServer::GetFromList(const char* sourceAddr) {
  MyLockGuard g(m_p->lock);
  for (int i = 0; i < m_nClientCount; ++i)
    if (sourceAddr && m_Clients[i].sourceAddr == sourceAddr) return m_Clients[i].socket;
  return 0;
}

bool CCmppServer::IsLogined(const char* text, unsigned int* sock) {
  MyLockGuard g(m_p->lock);
  if (text == nullptr) return false;
  for (int i = 0; i < m_nClientCount; ++i) {
    const ClientEntry& e = m_Clients[i];
    if (e.version == 0) continue;  // an MT-only link takes no deliveries
    if (std::strstr(text, e.serviceCode.c_str()) == nullptr) continue;
    if (sock) *sock = e.socket;
    return true;
  }
  return false;
}

int CCmppServer::Deliver(uint64_t Msg_Id, const char* Dest_Id, const char* Service_Id, unsigned char TP_pid,
                         unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Src_terminal_Id,
                         unsigned char Src_terminal_type, unsigned char Registered_Delivery,
                         unsigned char Msg_Length, const char* Msg_Content, const char* LinkID) {
  // Dest_Id is a text of at most 21 characters; a shorter one ends at its terminator.
  std::string dest = Dest_Id ? std::string(Dest_Id, strnlen(Dest_Id, 21)) : std::string();
  std::shared_ptr<Connection> conn;
  {
    MyLockGuard g(m_p->lock);
    unsigned int handle = 0;
    if (!IsLogined(dest.c_str(), &handle)) return 1;
    conn = FindConnection(handle);
  }
  if (!conn) return 1;
  // Only this connection's lock is held over the send: a peer that does not
  // read keeps no other SP waiting. A connection closed since the lookup is
  // not used, its handle may be another's by now.
  MyLockGuard g(conn->sendLock);
  if (conn->closed) return 1;
  TCPSocket sock(conn->socket);
  int r = SendDeliver(sock, IncreaseSeqId(), Msg_Id, Dest_Id, Service_Id, TP_pid, TP_udhi, Msg_Fmt,
                      Src_terminal_Id, Src_terminal_type, Registered_Delivery, Msg_Length, Msg_Content, LinkID);
  if (r != 0 && r != -1) BreakLink(*conn);
  return r;
}

}  // namespace gwlink
