// The send path. Submit is a pool worker's; SubmitAtOnce is the submitting
// thread's own send, made only when it needs no wait. Both write under the
// send lock, which also orders them against a login and the receive thread's
// own answers (CMPP_DELIVER_RESP, CMPP_ACTIVE_TEST_RESP).
#include "relay/cmpp/CMPPConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/tick.h"
#include "relay/cmpp/CMPPClient.h"

namespace relay {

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

int CMPPConnection::OnSubmit(const SubmitRecord& record) { return m_owner ? m_owner->OnSubmit(this, record) : 1; }

void CMPPConnection::OnSubmitOK(const SubmitRecord& record) {
  ++m_mtOk;
  if (m_owner) m_owner->OnSubmitOK(this, record);
}

void CMPPConnection::OnSubmitFail(const SubmitRecord& record) {
  ++m_mtFail;
  if (m_owner) m_owner->OnSubmitFail(this, record);
}

}  // namespace relay
