// CCmppClient: logins of the single, MT and MO links, the receive threads with
// their relogin, the requests an SP sends, and Release.
//
// Two kinds of lock. The client lock serialises logins and every change of a
// link's socket. Each link's send lock serialises the sends on that link: the
// requests, the link tests, CMPP_TERMINATE and the codec's automatic answers
// on the receive thread. A socket changes only under both (client lock
// first), so a sender that holds the send lock and finds the link up sends on
// a socket that cannot change or close under it, and no send waits for a
// login or for the reader.
//
// Each change bumps the link's generation before the old socket is shut down.
// The receive thread keeps a snapshot of socket and generation, taken under
// the client lock, and reads outside any lock through a buffer of its own for
// that socket; after a read it compares generations without a lock and takes
// a new snapshot only when they differ. When another thread (a Submit logging
// the link in again, or Release) replaces the socket while the receive thread
// may be reading it, the old socket is shut down (which wakes the read) and
// handed to the receive thread to close: its handle cannot be reused by a new
// socket while a read may still be on it. A failed read on a replaced socket
// is not taken for the link's failure; a PDU that arrived whole before the
// change is still handed on.
//
// The PDUs that one read brought go to the pool as one task (up to
// kClientBatch), and its worker calls the message callback for each in
// arrival order: one hand-off per read, not per PDU. The batch never waits
// for the socket: it is posted as soon as no further whole PDU is in hand.
#include "gwlink/CmppClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "TrackedThread.h"
#include "WorkerCmpp.h"
#include "common/MySync.h"
#include "common/PduRead.h"
#include "common/ThreadPool.h"
#include "platform/tick.h"
#include "platform/wsaerror.h"

namespace gwlink {

namespace {

constexpr auto kThreadStopWait = std::chrono::milliseconds(3000);
constexpr auto kTaskWait = std::chrono::milliseconds(200);  // a reader waiting for a task looks at the stop flag
constexpr uint32_t kReleasePauseMs = 500;
constexpr int kMinimumTimeout = 1;  // a time-out of 0 would turn every idle read into a link test
constexpr unsigned short kDefaultMoPort = 7890;
constexpr unsigned short kDefaultMtPort = 7910;

// create, connect, send, answer
const char* const kSingleTexts[4] = {
    "创建套接字失败,错误码:%d\n", "连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n",
    "发送请求连接包失败,ErrorCode:%d.\n", "接收登录应答失败.ErrorCode:%d,Result:%d.\n"};
const char* const kMtTexts[4] = {
    "MT创建套接字失败,错误码:%d\n", "MT连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n",
    "发送MT请求连接包失败,ErrorCode:%d.\n", "接收MT登录应答失败.ErrorCode:%d, Result:%d.\n"};
const char* const kMoTexts[4] = {
    "MO创建套接字失败,错误码:%d\n", "MO连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n",
    "发送MO请求连接包失败,ErrorCode:%d.\n", "接收MO登录应答失败.ErrorCode:%d, Result:%d.\n"};

bool HasSocket(unsigned int h) { return h != 0 && h != TCPSocket::kInvalidSocket; }

// The link whose receive thread runs on this thread: the codec's automatic
// answers there take that link's send lock. Other senders hold it already.
struct ReaderLink {
  const CCmpp* owner = nullptr;
  MySync* sendLock = nullptr;
};
thread_local ReaderLink t_readerLink;

MySync* ReaderSendLock(CCmpp* owner, unsigned int) {
  return t_readerLink.owner == owner ? t_readerLink.sendLock : nullptr;
}

// Hands the PDUs collected from one read to the pool as one task; refused
// once Release has begun, when the task goes back to its ring undelivered.
void PostBatch(CThreadPool& pool, CWorkerCmpp& worker, TaskRing::Ptr& batch, int handle) {
  if (!batch || batch->Messages() == 0) return;
  const size_t n = batch->Messages();
  if (!pool.Post(&worker, std::move(batch)))
    for (size_t i = 0; i < n; ++i) std::printf("%d消息未交付:系统正在终止.\n", handle);
  batch.reset();
}

}  // namespace

// One link. sock changes under the client lock and sendLock together and is
// read under either; up and generation are read without a lock; readerActive,
// readerId and retired belong to the client lock.
struct CCmppClient::Link {
  MyCriticalSection sendLock;           // every send on this link; taken after the client lock
  TCPSocket sock;
  std::atomic<uint8_t> up{0};           // logged in (the MO link of mode 2: connected)
  std::atomic<uint32_t> generation{0};  // bumped whenever sock changes, before the old one is shut down
  bool readerActive = false;            // a receive thread serves this link
  std::thread::id readerId;
  std::vector<unsigned int> retired;    // shut down, closed by the receive thread
};

struct CCmppClient::Internals {
  MyCriticalSection lock;  // the client lock: logins and socket changes
  Link single;
  Link mo;
  Link mt;
  CThreadPool pool;
  CWorkerCmpp worker;
  detail::ThreadTracker threads;
  std::shared_ptr<detail::ThreadEnd> mtEnd;
  std::shared_ptr<detail::ThreadEnd> moEnd;
  std::mutex pauseMutex;  // lets Release cut a reconnect pause short
  std::condition_variable pauseCv;
};

CCmppClient::CCmppClient()
    : m_bStopped(true),
      m_szAddress{},
      m_nPort(0),
      m_szSpCode{},
      m_szSecret{},
      m_nVersion(0),
      m_nReconnectPauseMs(kDefaultReconnectPauseMs),
      m_bStarted(false),
      m_nMode(0),
      m_nMoPort(kDefaultMoPort),
      m_nMtPort(kDefaultMtPort),
      m_pfnMessage(nullptr),
      m_p(std::make_unique<Internals>()) {
  SetSendLockSource(&ReaderSendLock);
}

CCmppClient::~CCmppClient() {
  // Threads that still run would use this object: stop them and wait for them.
  if (m_bStarted) Release();
  {
    std::lock_guard<std::mutex> g(m_p->pauseMutex);
    m_bStopped = true;
  }
  m_p->pauseCv.notify_all();
  m_p->threads.WaitAll();
  for (Link* l : {&m_p->single, &m_p->mo, &m_p->mt}) {
    CloseRetired(*l);
    l->sock.Close();
  }
}

void CCmppClient::SetDoublePort(unsigned short moPort, unsigned short mtPort) {
  m_nMoPort = moPort;
  m_nMtPort = mtPort;
}

void CCmppClient::SetReconnectPause(uint32_t ms) { m_nReconnectPauseMs = ms; }

CCmppClient::Link& CCmppClient::SendingLink() { return m_nMode == 0 ? m_p->single : m_p->mt; }

int CCmppClient::Start(const std::string& address, int port, const std::string& spCode, const std::string& secret,
                       unsigned char version, int socketTimeout, SmgMessageCallback onMessage, int mode,
                       LogCallback log) {
  if (!m_bStopped) return 3;
  // Receive threads of an earlier run that outlived Release's wait end first.
  for (auto* end : {&m_p->mtEnd, &m_p->moEnd}) {
    if (*end) (*end)->Wait();
    end->reset();
  }
  std::memset(m_szAddress, 0, sizeof m_szAddress);
  address.copy(m_szAddress, sizeof m_szAddress - 1);
  m_nPort = static_cast<unsigned short>(port);
  std::memset(m_szSpCode, 0, sizeof m_szSpCode);
  spCode.copy(m_szSpCode, sizeof m_szSpCode - 1);
  std::memset(m_szSecret, 0, sizeof m_szSecret);
  secret.copy(m_szSecret, sizeof m_szSecret - 1);
  m_pfnLog = log;
  m_nVersion = version;
  m_pfnMessage = onMessage;
  m_nTimeout = std::max(socketTimeout, kMinimumTimeout);
  if (mode < 0 || mode > 2) return 2;
  m_nMode = mode;

  int r = Connect();
  if (r != 0) return r;
  m_p->pool.Create(PoolMinimum(), PoolMaximum());
  {
    std::lock_guard<std::mutex> g(m_p->pauseMutex);
    m_bStopped = false;
  }
  int error = 0;
  m_p->mtEnd = m_p->threads.Start([this] { RecvMtFunc(this); }, &error);
  if (m_p->mtEnd && m_nMode != 0) m_p->moEnd = m_p->threads.Start([this] { RecvMoFunc(this); }, &error);
  if (!m_p->mtEnd || (m_nMode != 0 && !m_p->moEnd)) {
    {
      std::lock_guard<std::mutex> g(m_p->pauseMutex);
      m_bStopped = true;
    }
    m_p->pauseCv.notify_all();
    Terminate();
    (void)m_p->pool.Stop();  // nothing was posted yet
    return platform::WsaErrorFromErrno(error);
  }
  m_bStarted = true;
  return 0;
}

int CCmppClient::Release() {
  if (!m_bStarted) {
    std::printf("系统没有启动.");
    return 1;
  }
  try {
    {
      std::lock_guard<std::mutex> g(m_p->pauseMutex);
      m_bStopped = true;
    }
    m_p->pauseCv.notify_all();
    Terminate();
    platform::Sleep(kReleasePauseMs);
    // What callbacks held past the stop's wait left queued is not delivered.
    size_t undelivered = 0;
    for (const CThreadPool::Unrun& u : m_p->pool.Stop()) undelivered += static_cast<const CmppTask&>(*u.item).Messages();
    if (undelivered)
      std::printf("%u条消息未交付:回调未在终止时限内返回.\n", static_cast<unsigned>(undelivered));
    if (m_p->mtEnd && m_p->mtEnd->WaitFor(kThreadStopWait)) m_p->mtEnd.reset();
    if (m_nMode != 0 && m_p->moEnd && m_p->moEnd->WaitFor(kThreadStopWait)) m_p->moEnd.reset();
    std::printf("系统正常终止.");
    m_bStarted = false;
    m_nSeqId = 0;
    return 0;
  } catch (...) {
    std::printf("停止过程出现异常.");
    return 0;
  }
}

int CCmppClient::Connect() {
  switch (m_nMode) {
    case 0: return Connect_Single();
    case 1:
    case 2: return Connect_Double();
    default: return 2;
  }
}

int CCmppClient::Connect_Single() {
  MyLockGuard g(m_p->lock);
  return LoginLink(m_p->single, kSingleTexts, m_nPort, m_nVersion, true);
}

int CCmppClient::Connect_MT() {
  MyLockGuard g(m_p->lock);
  unsigned short port = m_nMode == 2 ? m_nMtPort.load() : m_nPort;
  unsigned char version = m_nMode == 1 ? 0 : m_nVersion;  // mode 1: 0 marks the MT link
  return LoginLink(m_p->mt, kMtTexts, port, version, true);
}

int CCmppClient::Connect_MO() {
  // Not held throughout: an MO login must not stall the submits on the MT link.
  unsigned short port = m_nMode == 2 ? m_nMoPort.load() : m_nPort;
  return LoginLink(m_p->mo, kMoTexts, port, 1, m_nMode == 1);  // mode 1: 1 marks the MO link
}

int CCmppClient::Connect_Double() {
  int r;
  if (!m_p->mo.up && (r = Connect_MO()) != 0) {
    Terminate();
    return r;
  }
  if (!m_p->mt.up && (r = Connect_MT()) != 0) {
    Terminate();
    return r;
  }
  return 0;
}

void CCmppClient::DropSocket(Link& link) {
  MyLockGuard s(link.sendLock);
  unsigned int h = link.sock.m_hSocket;
  link.up = 0;
  ++link.generation;  // first: a reader woken by the shutdown finds the change
  if (HasSocket(h)) {
    if (link.readerActive && link.readerId != std::this_thread::get_id()) {
      ::shutdown(static_cast<int>(h), SHUT_RDWR);  // wakes the reader; it closes the handle
      link.retired.push_back(h);
    } else {
      link.sock.Close();
    }
  }
  link.sock.m_hSocket = 0;
}

void CCmppClient::CloseRetired(Link& link) {
  MyLockGuard g(m_p->lock);
  for (unsigned int h : link.retired) TCPSocket(h).Close();
  link.retired.clear();
}

int CCmppClient::FailLogin(Link& link, const TCPSocket& sock, int result) {
  MyLockGuard g(m_p->lock);
  // Unless Release took the socket over meanwhile.
  if (link.sock.m_hSocket == sock.m_hSocket) DropSocket(link);
  return result;
}

int CCmppClient::LoginLink(Link& link, const char* const* texts, unsigned short port, unsigned char version,
                           bool login) {
  {
    MyLockGuard g(m_p->lock);
    DropSocket(link);
  }
  TCPSocket sock;
  int r = sock.Create(SOCK_STREAM);
  if (r != 0) {
    std::printf(texts[0], r);
    return r;
  }
  {
    MyLockGuard g(m_p->lock);
    MyLockGuard s(link.sendLock);
    link.sock = sock;
    ++link.generation;
  }
  r = sock.Connect(m_szAddress, port);
  if (r != 0) {
    std::printf(texts[1], r, m_szAddress, static_cast<int>(port));
    return FailLogin(link, sock, r);
  }
  if (login) {
    r = SendConnect(sock, IncreaseSeqId(), m_szSpCode, m_szSecret, version);
    if (r != 0) {
      std::printf(texts[2], r);
      return FailLogin(link, sock, r);
    }
    auto answer = std::make_unique<cmpp_smgtosp>();
    unsigned int result = 0;
    r = RecvSmgMsg(sock, answer.get(), result);
    if (r != 0 || result != 0) {
      std::printf(texts[3], r, static_cast<int>(result));
      return FailLogin(link, sock, r != 0 ? r : static_cast<int>(result));
    }
    bool isResp = answer->Command_Id == CMPP_CONNECT_RESP;
    uint32_t status;
    if (isResp) {
      status = answer->Body.Connect_Resp.Status;
    } else {
      std::memcpy(&status, &answer->Body, sizeof status);
    }
    if (!isResp || status != 0) {
      std::printf("Login failed,connect_resp cmdid = 0x%08x, result = %d.\n", answer->Command_Id,
                  static_cast<int>(status));
      return FailLogin(link, sock, status != 0 ? static_cast<int>(status) + 10 : 4);
    }
  }
  MyLockGuard g(m_p->lock);
  if (link.sock.m_hSocket != sock.m_hSocket) return 1;  // Release took the link down meanwhile
  link.up = 1;
  return 0;
}

int CCmppClient::TerminateLink(Link& link) {
  MyLockGuard g(m_p->lock);
  MyLockGuard s(link.sendLock);
  int r = 0;
  if (link.up) r = SendTerminate(link.sock, IncreaseSeqId());  // no answer is awaited
  DropSocket(link);
  return r;
}

int CCmppClient::Terminate() {
  MyLockGuard g(m_p->lock);
  if (m_nMode == 0) return TerminateLink(m_p->single);
  if (m_nMode != 1 && m_nMode != 2) return 2;
  int r = TerminateLink(m_p->mt);
  if (m_p->mo.up) {
    r = TerminateLink(m_p->mo);  // in mode 2 too, where the MO link never logged in
  } else {
    DropSocket(m_p->mo);
  }
  return r;
}

int CCmppClient::EnsureSendingLink() {
  MyLockGuard g(m_p->lock);
  if (SendingLink().up) return 0;
  int r = m_nMode == 0 ? Connect_Single() : Connect_MT();
  return r == 0 ? 0 : 1;
}

int CCmppClient::Submit(uint64_t Msg_Id, unsigned char Pk_total, unsigned char Pk_number,
                        unsigned char Registered_Delivery, unsigned char Msg_Level, const char* Service_Id,
                        unsigned char Fee_UserType, const char* Fee_terminal_Id, unsigned char Fee_terminal_type,
                        unsigned char TP_pid, unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Msg_Src,
                        const char* FeeType, const char* FeeCode, const char* Valid_Time, const char* At_Time,
                        const char* Src_Id, unsigned char DestUsr_tl, const char* Dest_terminal_Id,
                        unsigned char Dest_terminal_type, unsigned char Msg_Length, const char* Msg_Content,
                        const char* LinkID) {
  Link& link = SendingLink();
  if (!link.up && EnsureSendingLink() != 0) return 1;
  MyLockGuard s(link.sendLock);
  if (!link.up) return 1;  // down again since the login
  return SendSubmit(link.sock, IncreaseSeqId(), Msg_Id, Pk_total, Pk_number, Registered_Delivery,
                    Msg_Level, Service_Id, Fee_UserType, Fee_terminal_Id, Fee_terminal_type, TP_pid, TP_udhi,
                    Msg_Fmt, Msg_Src, FeeType, FeeCode, Valid_Time, At_Time, Src_Id, DestUsr_tl, Dest_terminal_Id,
                    Dest_terminal_type, Msg_Length, Msg_Content, LinkID);
}

int CCmppClient::Query(const char* Time, unsigned char Query_Type, const char* Query_Code) {
  Link& link = SendingLink();
  if (!link.up && EnsureSendingLink() != 0) return 1;
  MyLockGuard s(link.sendLock);
  if (!link.up) return 1;
  return SendQuery(link.sock, IncreaseSeqId(), Time, Query_Type, Query_Code);
}

int CCmppClient::Cancel(uint64_t Msg_Id) {
  Link& link = SendingLink();
  if (!link.up && EnsureSendingLink() != 0) return 1;
  MyLockGuard s(link.sendLock);
  if (!link.up) return 1;
  return SendCancel(link.sock, IncreaseSeqId(), Msg_Id);
}

int CCmppClient::ActiveTestMT() {
  Link& link = SendingLink();
  MyLockGuard s(link.sendLock);
  if (!link.up) return 1;
  return SendActiveTest(link.sock, IncreaseSeqId());
}

int CCmppClient::ActiveTestMO() {
  MyLockGuard s(m_p->mo.sendLock);
  if (!m_p->mo.up) return 1;
  return SendActiveTest(m_p->mo.sock, IncreaseSeqId());
}

int CCmppClient::ActiveTest() {
  int r = ActiveTestMT();
  if ((m_nMode == 1 || m_nMode == 2) && r == 0) r = ActiveTestMO();
  return r;
}

void CCmppClient::RecvMtFunc(CCmppClient* client) { client->RecvMtProc(); }
void CCmppClient::RecvMoFunc(CCmppClient* client) { client->RecvMoProc(); }

int CCmppClient::RecvMtProc() { return ReceiveLoop(SendingLink(), false); }
int CCmppClient::RecvMoProc() { return ReceiveLoop(m_p->mo, true); }

void CCmppClient::PauseReconnect() {
  std::unique_lock<std::mutex> g(m_p->pauseMutex);
  m_p->pauseCv.wait_for(g, std::chrono::milliseconds(m_nReconnectPauseMs.load()), [&] { return m_bStopped.load(); });
}

int CCmppClient::ReceiveLoop(Link& link, bool moLink) {
  {
    MyLockGuard g(m_p->lock);
    link.readerActive = true;
    link.readerId = std::this_thread::get_id();
  }
  t_readerLink = ReaderLink{this, &link.sendLock};
  auto own = std::make_unique<cmpp_smgtosp>();  // the record of a PDU that no callback takes
  // With a message callback each PDU is decoded straight into a batch, a
  // pool task of this link's; the batch goes to the pool once the PDUs that
  // are already in hand are read (or it is full). With all tasks in use the
  // reader waits for one and reads nothing meanwhile.
  std::shared_ptr<TaskRing> ring(new TaskRing(kClientTasksPerLink), ReleaseRing{});
  TaskRing::Ptr batch;
  CmppTask::ClientRecords* records = nullptr;  // batch's records
  TCPSocket sock;                              // the snapshot this thread reads
  uint32_t generation = 0;
  std::unique_ptr<PduStream> stream;           // what was read of sock beyond the last PDU
  int result = 0;
  uint32_t failedGeneration = 0;
  while (!m_bStopped) {
    do {  // one pass
      if (result != 0) {
        if (m_bStopped) break;
        stream.reset();
        bool adopted;
        {
          // A Submit may have logged the link in again while this thread paused.
          MyLockGuard g(m_p->lock);
          adopted = link.up && link.generation != failedGeneration;
          if (!adopted) link.up = 0;
        }
        if (!adopted) {
          int r = moLink ? Connect_MO() : (m_nMode == 0 ? Connect_Single() : Connect_MT());
          if (r != 0) {
            {
              MyLockGuard g(m_p->lock);
              failedGeneration = link.generation;
            }
            result = r;
            PauseReconnect();
            break;
          }
        }
        result = 0;
      }

      if (!stream || link.generation.load() != generation) {
        // A new socket: it starts with nothing kept. Waits while a login holds the client lock.
        MyLockGuard g(m_p->lock);
        CloseRetired(link);
        sock = link.sock;
        generation = link.generation;
        stream = std::make_unique<PduStream>();
      }
      if (!HasSocket(sock.m_hSocket)) {
        result = 1;
        failedGeneration = generation;
        break;
      }
      cmpp_smgtosp* msg = own.get();
      if (m_pfnMessage) {
        while (!batch && !m_bStopped) batch = ring->TakeFree(kTaskWait);
        if (!batch) break;  // stopping
        if (!records) records = &batch->EmptyClientBatch(this);
        msg = &records->emplace_back();
      } else {
        *msg = cmpp_smgtosp{};
      }
      unsigned int decode = 0;
      int r = RecvSmgMsgFrom(sock, *stream, msg, decode);
      const bool delivered = r == 0 && decode == 0;
      if (records && !delivered) records->pop_back();
      if (r != 0 && link.generation.load() != generation) {  // replaced under the read: not this link's failure
        result = 0;
        break;
      }
      const int handle = static_cast<int>(sock.m_hSocket);
      if (r == TCPSocket::kTimeout) {
        std::printf("%d超时无消息.\n", handle);
        result = moLink ? ActiveTestMO() : ActiveTestMT();
      } else if (r != 0) {
        std::printf("%d接收消息失败,RetCode:%d.\n", handle, r);
        result = r;
      } else if (decode != 0) {
        std::printf("%d接收消息失败,Result:%d.\n", handle, static_cast<int>(decode));
        result = 0;  // the link stays up
      } else {
        std::printf("%d收到一条消息.Len:%d, Cmd:0x%08x, Seq:%d\n", handle, static_cast<int>(msg->Total_Length),
                    msg->Command_Id, static_cast<int>(msg->Sequence_Id));
        result = 0;
      }
      if (result != 0) failedGeneration = generation;
    } while (false);
    // The batch waits only for PDUs already in hand, never for the socket.
    if (records && (records->size() >= kClientBatch || result != 0 || m_bStopped || !stream ||
                    !stream->HoldsWholePdu() || link.generation.load() != generation)) {
      PostBatch(m_p->pool, m_p->worker, batch, static_cast<int>(sock.m_hSocket));
      records = nullptr;
    }
  }
  PostBatch(m_p->pool, m_p->worker, batch, static_cast<int>(sock.m_hSocket));
  t_readerLink = ReaderLink{};
  CloseRetired(link);
  MyLockGuard g(m_p->lock);
  link.readerActive = false;
  return result;
}

}  // namespace gwlink
