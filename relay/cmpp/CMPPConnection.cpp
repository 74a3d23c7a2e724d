// The connection's life: construction, Start and the receive thread's
// launch, Stop, the socket's identity, statistics and logging. Start and
// Stop are the owner's (its start, release or a test's thread); the socket
// helpers are called from login, Stop and the destructor.
#include "relay/cmpp/CMPPConnection.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "relay/cmpp/CMPPClient.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

int HoldSocketTimeout(int seconds) { return seconds < 10 ? 10 : (seconds > 60 ? 60 : seconds); }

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
  m_receiver.SetBeforeAnswer([this](RecvBuffer& b) { return TakeDeliver(b); });
  // Queued submits and held answers go on before the receive thread waits,
  // even for the rest of a PDU that a slow gateway sends in pieces; the
  // submits first, so the gateway has them while the pool takes the answers.
  m_receiver.SetBeforeWait([this] {
    WriteQueuedBeforeWait();
    PostAnswers();
    m_waitsBegun.fetch_add(1, std::memory_order_relaxed);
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
    FailQueued(kErrNoLogin);  // a release has written them; a bare Stop reports them
    m_running = 0;
  } catch (...) {
  }
}

void CMPPConnection::OnConnectionClosed() {
  if (m_owner) m_owner->OnConnectionClosed(this);
}

// ---- statistics and log -----------------------------------------------------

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
