// The heartbeat: the receive thread sends CMPP_ACTIVE_TEST after a read that
// found nothing within the socket time-out, and logs in again first when the
// link is logged out or its window has stayed full that long.
#include "relay/cmpp/CMPPConnection.h"

namespace relay {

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

}  // namespace relay
