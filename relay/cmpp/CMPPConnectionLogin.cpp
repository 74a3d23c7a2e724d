// Logging in and out. Login runs on the receive thread once it runs (after a
// failed read, a long silence or a full window), before it on the starting
// thread, and on a pool worker only while no receive thread reads the
// socket; a worker that finds a running link logged out asks the receive
// thread and waits for its attempt. Logout and EndLogins are the stopping
// thread's.
#include "relay/cmpp/CMPPConnection.h"

#include <chrono>

#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/LinkWords.h"

namespace relay {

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

void CMPPConnection::OnConnected() {
  if (m_owner) m_owner->OnConnected(this);
}

void CMPPConnection::OnLoginFailed(int code) {
  if (m_owner) m_owner->OnLoginFailed(this, code);
}

}  // namespace relay
