#include "relay/cmpp/CMPPConnection.h"

#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tick.h"
#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CMPPWorkItem.h"
#include "relay/cmpp/LinkWords.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

int HoldSocketTimeout(int seconds) { return seconds < 10 ? 10 : (seconds > 60 ? 60 : seconds); }

std::unique_ptr<RecvBuffer> NewRecvBuffer() {
  auto b = std::make_unique<RecvBuffer>();
  std::memset(b.get(), 0, sizeof(RecvBuffer));
  return b;
}

}  // namespace

CMPPConnection::CMPPConnection(CMPPClient* owner, const char* token, const char* address, uint16_t port,
                               uint8_t version, const char* loginName, const char* secret, const char* icpid,
                               uint32_t kind, int asiaInfo, int socketTimeout, int connectionTimeout, bool startNow)
    : CCmpp(version),
      m_owner(owner),
      m_token(token ? token : ""),
      m_address(address ? address : ""),
      m_port(port),
      m_loginName(loginName ? loginName : ""),
      m_secret(secret ? secret : ""),
      m_icpid(icpid ? icpid : ""),
      m_kind(kind),
      m_asiaInfo(asiaInfo),
      m_connectionTimeout(connectionTimeout),
      m_idleLimitMs(static_cast<int64_t>(connectionTimeout) * 1000),
      m_receiver(*this, m_socket, m_sendLock, m_stopRequested, [this](const char* text) { Log("%s", text); }) {
  SetSocketTimeout(HoldSocketTimeout(socketTimeout));
  if (m_owner) m_window.SetRoomWaiter(&m_owner->Usable());
  SetCodecLog([this](const char* text) { Log("%s", text); });
  m_receiver.SetBeforeAnswer([this](RecvBuffer& b) {
    if (m_deliversHeld) return false;
    // An MO on an MT-only link while the backlog is past its bound is left
    // to the gateway to send again, as a pausing link would leave it.
    if (m_kind == kMtOnly && m_owner && m_owner->Backlog() > CMPPClient::kIntakeBound) return false;
    const uint64_t id = m_owner ? m_owner->OnDeliverRead(this, b.body.deliver) : 0;
    if (id == CMPPClient::kNotTaken) return false;  // not written down: not acknowledged
    m_deliverJournalId = id;
    return true;
  });
  if (startNow) Start();
}

CMPPConnection::~CMPPConnection() {
  try {
    if (m_running) m_stopped = 1;
    if (m_thread.joinable()) {
      // The owner normally stops first; never leave a thread behind that
      // still uses this object.
      m_stopRequested = 1;
      m_stopped = 1;
      {
        std::lock_guard<std::mutex> g(m_stateMutex);
        m_stateCv.notify_all();
      }
      ShutdownSocket();
    }
    if (m_loggedIn) Logout();
    if (m_thread.joinable()) m_thread.join();
    CloseSocket();
  } catch (...) {
  }
}

CMPPConnection::Statistics CMPPConnection::GetStatistics() const {
  return Statistics{m_mtOk.load(), m_mtFail.load(), m_respOk.load(), m_respFail.load(), m_mo.load(), m_sr.load()};
}

// ---- socket identity -------------------------------------------------------

int CMPPConnection::NewSocket() {
  std::lock_guard<std::mutex> g(m_socketMutex);
  m_socket.Close();
  // A Stop that has already woken the socket must not meet a fresh one.
  if ((m_stopRequested && m_running) || m_loginsEnded) return kErrStopping;
  return m_socket.Create(SOCK_STREAM);
}

void CMPPConnection::CloseSocket() {
  std::lock_guard<std::mutex> g(m_socketMutex);
  m_socket.Close();
}

void CMPPConnection::ShutdownSocket() {
  std::lock_guard<std::mutex> g(m_socketMutex);
  m_socket.Shutdown();
}

// ---- start and stop ---------------------------------------------------------

int CMPPConnection::Start() {
  try {
    if (!m_stopped) return kErrAlreadyStarted;
    const int r = Login();
    if (r != 0) return r;
    if (m_thread.joinable()) m_thread.join();
    {
      std::lock_guard<std::mutex> g(m_stateMutex);
      m_threadDone = false;
    }
    m_stopped = 0;
    m_running = 1;
    try {
      m_thread = std::thread(&CMPPConnection::ThreadMain, this);
    } catch (...) {
      m_running = 0;
      m_stopped = 1;
      throw;
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

void CMPPConnection::ThreadMain() {
  m_receiveThreadId = std::this_thread::get_id();
  int result = 0;
  try {
    result = Run();
  } catch (...) {
    Log("EXCEPTION|CMPPConnection::Run;");
  }
  m_runResult = result;
  m_running = 0;
  std::lock_guard<std::mutex> g(m_stateMutex);
  m_threadDone = true;
  m_stateCv.notify_all();
}

bool CMPPConnection::WaitThreadEnd(uint32_t ms) {
  std::unique_lock<std::mutex> lk(m_stateMutex);
  return m_stateCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_threadDone; });
}

void CMPPConnection::Stop() {
  try {
    if (!m_running) return;
    m_stopRequested = 1;
    m_stopped = 1;
    {
      std::lock_guard<std::mutex> g(m_stateMutex);
      m_stateCv.notify_all();  // ends a relogin pause and releases waiting workers
    }
    // A login in progress would hold the send lock for up to its time-outs.
    if (!m_loggedIn || m_loginInProgress) ShutdownSocket();
    Logout();
    ShutdownSocket();
    const bool ended = WaitThreadEnd(kStopWaitMs);
    PrintStatistics();
    OnConnectionClosed();
    if (!ended) Log("ERROR|receive thread still running after %u ms, waiting for it;", kStopWaitMs);
    if (m_thread.joinable()) m_thread.join();
    CloseSocket();
    m_running = 0;
  } catch (...) {
  }
}

// ---- login ------------------------------------------------------------------

int CMPPConnection::Login() { return LoginImpl(false); }

int CMPPConnection::LoginImpl(bool onlyIfLoggedOut) {
  // The busy flag is the senders' alone (SubmitWindow): a login leaves it.
  uint8_t version = m_version;
  if (m_asiaInfo) {
    if (m_kind == kMtOnly) version = 0;
    else if (m_kind == kMoOnly) version = 1;
  }
  int result = 0;
  {
    MyLockGuard g(m_sendLock);
    if (onlyIfLoggedOut && m_loggedIn) return 0;  // another thread logged in meanwhile
    m_loginInProgress = 1;
    result = LoginExchange(version);
    m_loginInProgress = 0;
    if (result != 0) {
      CloseSocket();
      m_loggedIn = 0;  // no socket is open, so nothing can be sent on it
    }
  }
  if (result == 0) m_window.LoggedIn();
  NoteLoginAttempt();
  if (result == 0)
    OnConnected();
  else
    OnLoginFailed(result);
  return result;
}

int CMPPConnection::LoginExchange(uint8_t version) {
  m_room = RoomReading{};  // the new socket is read afresh
  int r = NewSocket();
  if (r == kErrStopping) return r;
  if (r != 0) {
    Log("ERROR|TCPSocket::Create() failed,error_code:%d;", r);
    return r;
  }
  r = m_socket.Connect(m_address.c_str(), m_port, SocketTimeout());
  if (r != 0) {
    Log("ERROR|TCPSocket::Connect() failed,error_code:%d,smg_addr:%s,smg_port:%d;", r, m_address.c_str(),
        static_cast<int>(m_port));
    if (r != kErrStopping)
      Log("错误：无法连接网关 %s:%d：%s;", m_address.c_str(), static_cast<int>(m_port), SocketResultWords(r).c_str());
    return r;
  }
  r = SendConnect(m_socket, IncreaseSeqId(), version, m_loginName.c_str(), m_secret.c_str());
  if (r != 0) {
    Log("ERROR|SendConnect failed,error_code:%d;", r);
    return r;
  }
  auto buffer = NewRecvBuffer();
  int decode = 0;
  m_receiver.DropBuffered();
  r = RecvSmgMsg(buffer.get(), &decode);
  if (r != 0 || decode != 0) {
    Log("ERROR|RecvSmgMsg failed,error_code:%d,result:%d;", r, decode);
    Log("错误：网关 %s:%d 没有给出登录应答：%s;", m_address.c_str(), static_cast<int>(m_port),
        r != 0 ? SocketResultWords(r).c_str() : "应答无法解码");
    return r != 0 ? r : decode;
  }
  const bool isConnectResp = buffer->header.Command_Id == CMPP_CONNECT_RESP;
  const uint32_t status = isConnectResp ? uint32_t{buffer->body.connectResp.Status} : 0u;
  if (isConnectResp && status == 0) {
    m_window.NewLogin();
    m_loggedIn = 1;
    // A later login of the same link is one after a drop or a long silence.
    Log("信息：%s %s:%d，账号=%s，版本=0x%02X（CMPP %s）;", ++m_loginGeneration > 1 ? "连接已恢复，网关重新登录成功" : "网关登录成功",
        m_address.c_str(), static_cast<int>(m_port), m_loginName.c_str(), static_cast<unsigned>(version),
        m_version > kCmppVersion20 ? "3.0" : "2.0");
    return 0;
  }
  Log("ERROR|Login failed,connect_resp cmdid = 0x%08x, result = %d;", buffer->header.Command_Id,
      static_cast<int>(status));
  Log("错误：网关 %s:%d 拒绝登录（账号=%s）：%s;", m_address.c_str(), static_cast<int>(m_port), m_loginName.c_str(),
      isConnectResp ? LoginStatusWords(status).c_str() : "应答不是 CMPP_CONNECT_RESP");
  return status != 0 ? static_cast<int>(status + 10) : kDecodeBadLength;
}

void CMPPConnection::NoteLoginAttempt() {
  std::lock_guard<std::mutex> g(m_stateMutex);
  ++m_loginAttempts;
  m_stateCv.notify_all();
}

void CMPPConnection::PauseForRelogin() {
  std::unique_lock<std::mutex> lk(m_stateMutex);
  m_stateCv.wait_for(lk, std::chrono::milliseconds(m_reloginPauseMs.load()),
                     [&] { return m_loginRequested || m_stopRequested.load() != 0; });
  m_loginRequested = false;
}

void CMPPConnection::EndLogins() {
  m_loginsEnded = 1;
  {
    std::lock_guard<std::mutex> g(m_stateMutex);
    m_stateCv.notify_all();  // a worker waiting for the receive thread's login
  }
  // A login under way holds the send lock for up to its time-outs.
  if (m_loginInProgress) ShutdownSocket();
}

bool CMPPConnection::LoginForSubmit() {
  if (m_stopRequested || m_loginsEnded) return false;
  if (!m_running || OnReceiveThread()) return LoginImpl(true) == 0;  // nobody else reads this socket
  {
    MyLockGuard g(m_sendLock);
    if (m_loggedIn) return true;
  }
  return WaitForReceiveThreadLogin();
}

bool CMPPConnection::WaitForReceiveThreadLogin() {
  // The receive thread is relogging: have it try now and wait for that try.
  const auto bound = std::chrono::milliseconds(3000 * static_cast<int64_t>(SocketTimeout()) + 1000);
  std::unique_lock<std::mutex> lk(m_stateMutex);
  const uint64_t seen = m_loginAttempts;
  m_loginRequested = true;
  m_stateCv.notify_all();
  m_stateCv.wait_for(lk, bound, [&] {
    return m_loggedIn.load() != 0 || m_loginAttempts != seen || m_stopRequested.load() != 0 ||
           m_loginsEnded.load() != 0 || m_threadDone;
  });
  return m_loggedIn.load() != 0 && !m_stopRequested.load();
}

void CMPPConnection::Logout() {
  m_stopped = 1;
  if (!m_loggedIn) return;
  MyLockGuard g(m_sendLock);
  SendTerminate(m_socket, IncreaseSeqId());
  if (m_running && !OnReceiveThread())
    ShutdownSocket();  // the receive thread may be reading it; it is closed once that thread has ended
  else
    CloseSocket();
  m_loggedIn = 0;
}

// ---- sending ----------------------------------------------------------------

int CMPPConnection::Submit(SubmitRecord& record) {
  if (!m_loggedIn && !LoginForSubmit()) {
    // The caller has already marked the row as handed over: report the
    // failure, so its outcome is recorded instead of the record vanishing.
    // Sequence_Id 0 tells the owner it was never written.
    record.Sequence_Id = 0;
    record.LastError = kErrNoLogin;
    OnSubmitFail(record);
    return kErrNoLogin;
  }
  // Busy from the moment this worker has decided to send, while the send lock
  // is still to be had: the search passes the connection over meanwhile.
  m_window.BeginSend();
  int result;
  {
    MyLockGuard g(m_sendLock);
    const uint32_t sequenceId = IncreaseSeqId();
    BuiltPdu pdu;
    result = WriteSubmit(record, sequenceId, pdu, BuildSubmit(pdu, sequenceId, record));
  }
  m_window.EndSend();
  if (result != kErrSubmitRefused) SubmitDone(record, result);
  return result;
}

bool CMPPConnection::SubmitAtOnce(SubmitRecord& record) {
  if (!m_loggedIn || !m_window.TryBeginSoleSend()) return false;
  // Never behind a login or another thread's answer: the worker waits instead.
  if (!m_sendLock.TryLock()) {
    m_window.EndSend();
    return false;
  }
  int result = 0;
  bool handled = false;
  {
    MyLockGuard held(m_sendLock, std::adopt_lock);
    if (m_loggedIn) {
      const uint32_t sequenceId = IncreaseSeqId();
      BuiltPdu pdu;
      const int built = BuildSubmit(pdu, sequenceId, record);
      if (built != 0 || SendQueueHasRoom(pdu.length)) {
        result = WriteSubmit(record, sequenceId, pdu, built);
        handled = true;
      }
    }
  }
  m_window.EndSend();
  if (handled && result != kErrSubmitRefused) SubmitDone(record, result);
  return handled;
}

int CMPPConnection::WriteSubmit(SubmitRecord& record, uint32_t sequenceId, const BuiltPdu& pdu, int built) {
  // The owner learns of the submit under the send lock, so a relogin falls
  // wholly before or after it: the submit belongs to the login it is
  // written on. It counts as unanswered before it is written, so that its
  // answer always finds it.
  record.Sequence_Id = sequenceId;
  record.SendTick = platform::GetTickCount();
  record.SendCount = record.SendCount + 1;
  if (!OnSubmit(record)) return kErrSubmitRefused;
  m_window.Writing(sequenceId);
  const int result = built != 0 ? built : SendPdu(m_socket, pdu);
  if (result != 0) m_window.NotWritten(sequenceId);
  return result;
}

void CMPPConnection::SubmitDone(SubmitRecord& record, int result) {
  if (result == 0) {
    OnSubmitOK(record);
  } else {
    record.LastError = static_cast<uint32_t>(result);
    OnSubmitFail(record);
  }
}

bool CMPPConnection::SendQueueHasRoom(size_t length) {
  // A quarter of the buffer: the kernel counts each queued segment's own
  // overhead against it too. What is queued now is at most what was queued
  // at the last reading plus all sent since, so the kernel is asked again
  // only when that bound leaves too little room, and at least every
  // kRoomReadEvery checks, as the kernel tunes the buffer both ways.
  const uint64_t sent = BytesSent();
  if (m_room.buffer > 0 && m_room.checks < kRoomReadEvery) {
    ++m_room.checks;
    if (m_room.queued + (sent - m_room.sentThen) + length <= m_room.buffer / 4) return true;
  }
  const int fd = static_cast<int>(static_cast<unsigned int>(m_socket));
  int queued = 0, buffer = 0;
  socklen_t size = sizeof buffer;
  m_room = RoomReading{};
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
      queued < 0 || buffer <= 0)
    return false;
  m_room = RoomReading{static_cast<uint64_t>(queued), static_cast<uint64_t>(buffer), sent, 0};
  return m_room.queued + length <= m_room.buffer / 4;
}

int CMPPConnection::ActiveTest() {
  // A full window replaces the login, except while the answers are awaited
  // for a release: then only a lost login ends the link.
  const int unanswered = m_window.Unanswered();
  const bool windowFull = m_loggedIn && unanswered >= kWindow && !m_loginsEnded;
  if (!m_loggedIn || windowFull) {
    if (m_loginsEnded) return kErrStopping;
    // The gateway's answers stopped: say why the link goes, or a dropped
    // link reads like the gateway's fault.
    if (windowFull) Log("ERROR|%d submits unanswered: the link is dropped and logged in again;", unanswered);
    const int r = Login();
    if (r != 0) return r;
  }
  int r;
  {
    MyLockGuard g(m_sendLock);
    r = SendActiveTest(m_socket, IncreaseSeqId());
  }
  if (r != 0) Log("ERROR|SendActiveTest failed,error_code:%d;", r);
  return r;
}

// ---- receive thread ---------------------------------------------------------

int CMPPConnection::Run() {
  uint32_t lastActivity = platform::GetTickCount();
  if (m_stopped) {
    m_running = 0;
    return 0;
  }
  int last = 0;
  auto buffer = NewRecvBuffer();
  do {
    if (!m_answers.empty() && (last != 0 || !m_receiver.HoldsWholePdu())) PostAnswers();
    const uint32_t idle = platform::GetTickCount() - lastActivity;
    if (last != 0 || static_cast<int64_t>(idle) > m_idleLimitMs.load()) {
      lastActivity = platform::GetTickCount();
      m_loggedIn = 0;
      if (m_loginsEnded || Login() != 0) {
        PauseForRelogin();
        continue;
      }
    }
    // Only a link that carries MOs and reports pauses: an MT-only one reads
    // on, so its submit answers and the gateway's heartbeats are served.
    if (m_kind != kMtOnly && m_owner && m_owner->Backlog() > CMPPClient::kIntakeBound) {
      PostAnswers();
      HoldReading();
      lastActivity = platform::GetTickCount();  // the pause is no silence of the gateway's
      continue;
    }
    std::memset(buffer.get(), 0, sizeof(RecvBuffer));
    int decode = 0;
    last = m_receiver.RecvSmgMsg(buffer.get(), &decode, true);
    const int handle = static_cast<int>(SocketHandle());
    if (last == kResultTimeout) {
      last = ActiveTest();
      continue;
    }
    if (last != 0) {
      if (!m_stopped) Log("ERROR|%d RecvSmgMsg() failed, error_code:%d;", handle, last);
      if (!m_stopped) Log("错误：与网关的连接中断：%s，重新登录中;", SocketResultWords(last).c_str());
      continue;
    }
    if (decode == kDeliverNotTaken) continue;  // delivers held: the gateway sends it again
    if (decode != 0) {
      if (!m_stopped) Log("ERROR|%d RecvSmgMsg() failed,result:%d;", handle, decode);
      continue;
    }
    const uint32_t command = buffer->header.Command_Id;
    if (command != CMPP_ACTIVE_TEST && command != CMPP_ACTIVE_TEST_RESP) lastActivity = platform::GetTickCount();
    if (command == CMPP_DELIVER) {
      PostAnswers();  // handed on in the order read
      if (buffer->body.deliver.Registered_Delivery == 0)
        OnDeliver(buffer->body.deliver);
      else
        OnStatusReport(buffer->body.deliver);
    } else if (command == CMPP_SUBMIT_RESP) {
      OnSubmitResp(buffer->body.submitResp);
    }
  } while (!m_stopped);
  PostAnswers();
  m_running = 0;
  return last;
}

void CMPPConnection::PostAnswers() {
  if (m_answers.empty()) return;
  if (m_owner) m_owner->PostSubmitResp(this, m_answers.data(), m_answers.size());
  m_answers.clear();
}

void CMPPConnection::HoldReading() {
  Log("信息：%zu received records wait: reading from the gateway paused;", m_owner->Backlog());
  // The backlog is read without m_stateMutex: it takes the owner's locks.
  while (!m_stopped && !m_stopRequested && m_owner->Backlog() > CMPPClient::kIntakeBound / 2) {
    std::unique_lock<std::mutex> lk(m_stateMutex);
    m_stateCv.wait_for(lk, std::chrono::milliseconds(kHoldPollMs), [&] { return m_stopRequested.load() != 0; });
  }
  Log("信息：%zu received records wait: reading from the gateway resumed;", m_owner->Backlog());
}

// ---- events -----------------------------------------------------------------

void CMPPConnection::OnConnected() {
  if (m_owner) m_owner->OnConnected(this);
}

void CMPPConnection::OnLoginFailed(int code) {
  if (m_owner) m_owner->OnLoginFailed(this, code);
}

void CMPPConnection::OnConnectionClosed() {
  if (m_owner) m_owner->OnConnectionClosed(this);
}

int CMPPConnection::OnSubmit(const SubmitRecord& record) { return m_owner ? m_owner->OnSubmit(this, record) : 1; }

void CMPPConnection::OnSubmitOK(const SubmitRecord& record) {
  ++m_mtOk;
  if (m_owner) m_owner->OnSubmitOK(this, record);
}

void CMPPConnection::OnSubmitFail(const SubmitRecord& record) {
  ++m_mtFail;
  if (m_owner) m_owner->OnSubmitFail(this, record);
}

void CMPPConnection::OnSubmitResp(const SubmitAnswer& answer) {
  // The owner marks its entry answered before the window lets the submit go:
  // a release that sees the window empty must find the entry marked, or it
  // records an answered submit as lost. Marked before the hand-off to the
  // pool too, so a relogin this thread makes next does not take it for one
  // whose answer never came.
  if (m_owner) m_owner->OnSubmitRespRead(this, answer.Sequence_Id);
  // Only an answer to a submit of this login frees room in the window. The
  // rest (a repeated answer, one to a login replaced) is logged once a run.
  if (m_window.Answered(answer.Sequence_Id)) {
    if (m_unmatchedAnswers > 1)
      Log("ERROR|%u CMPP_SUBMIT_RESP in a row matched no submit of the login;", m_unmatchedAnswers);
    m_unmatchedAnswers = 0;
  } else if (m_unmatchedAnswers++ == 0) {
    Log("ERROR|CMPP_SUBMIT_RESP matches no submit of the login,sequence_id:%u;", answer.Sequence_Id);
  }
  if (answer.Result == 0)
    ++m_respOk;
  else
    ++m_respFail;
  m_answers.push_back(answer);
  if (m_answers.size() == CMPPWorkItem::kAnswersPerItem) PostAnswers();
}

void CMPPConnection::OnDeliver(const DeliverRecord& record) {
  ++m_mo;
  if (m_owner) m_owner->PostDeliver(this, record, std::exchange(m_deliverJournalId, 0));
}

void CMPPConnection::OnStatusReport(const DeliverRecord& record) {
  ++m_sr;
  if (m_owner) m_owner->PostStatusReport(this, record, std::exchange(m_deliverJournalId, 0));
}

void CMPPConnection::PrintStatistics() {
  Log("STATICS|ICPID=%s|CONNTYPE=%d|TOKEN=%s|MT_OK=%u|MT_FAIL=%u|RESP_OK=%u|RESP_FAIL=%u|MO=%u|SR=%u;",
      m_icpid.c_str(), static_cast<int>(m_kind), m_token.c_str(), m_mtOk.load(), m_mtFail.load(), m_respOk.load(),
      m_respFail.load(), m_mo.load(), m_sr.load());
}

void CMPPConnection::Log(const char* format, ...) {
  try {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (m_owner)
      m_owner->Log(this, text);
    else
      LogF(kLogError, "cmpp", "%s\t%s", m_token.c_str(), text);
  } catch (...) {
  }
}

}  // namespace relay
