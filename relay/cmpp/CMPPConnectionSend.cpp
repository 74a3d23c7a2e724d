// The send path. Submit is a pool worker's; Enqueue is the submitting
// thread's, whose records go out several in one send, written without a
// wait by that thread or by the receive thread (WriteQueued). Both write under the
// send lock, which also orders them against a login and the receive thread's
// own answers (CMPP_DELIVER_RESP, CMPP_ACTIVE_TEST_RESP).
#include "relay/cmpp/CMPPConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

bool CMPPConnection::Enqueue(const SubmitRecord& record) {
  if (!m_loggedIn) return false;
  const size_t queued = m_outbox.Add(record);
  // Read after the record is counted in: a receive thread that has just
  // taken the last answer sees the record, or this thread sees no answer
  // due, and one of the two writes it.
  if ((queued >= kQueuedPerSend && WindowRoom() >= static_cast<int>(kQueuedPerSend)) || m_window.Unanswered() == 0)
    WriteQueued(false, kQueuedPerSend);
  return true;
}

void CMPPConnection::WriteQueuedBeforeWait() {
  if (m_outbox.Size() != 0) WriteQueued(false, kQueuedPerSend);
}

void CMPPConnection::WriteQueuedToEnd() {
  if (m_outbox.Size() == 0) return;
  WriteQueued(true);
  // Logged out (a release makes no new login): they go nowhere now.
  if (!m_loggedIn && m_outbox.Size() != 0) FailQueued(kErrNoLogin);
}

void CMPPConnection::FailQueuedAtEnd() {
  FailQueued(kErrNoLogin, "the window had no room for them before the release's wait ended");
}

void CMPPConnection::WriteQueued(bool mayWait, size_t least) {
  std::vector<SubmitOutbox::Record> batch;
  std::vector<int> results;
  for (;;) {
    {
      if (mayWait)
        m_sendLock.Lock();
      else if (!m_sendLock.TryLock())
        return;  // its holder writes, or an answer due brings the receive thread
      MyLockGuard held(m_sendLock, std::adopt_lock);
      // Never inside a login's own exchange, whose lock this thread may hold.
      if (!m_loggedIn || m_loginInProgress) return;
      // Read under the send lock, which every write takes: only answers
      // (and a new login) change it meanwhile, and they only make room.
      const int room = WindowRoom();
      // Too little room for a whole batch leaves at least kWindow + 1 - least
      // unanswered, whose answers bring the receive thread round.
      if (room <= 0 || static_cast<size_t>(room) < std::min(least, m_outbox.Size())) return;
      m_outbox.Take(batch, static_cast<size_t>(room));
      if (batch.empty()) return;
      WriteBatch(batch, results, mayWait);
      if (batch.empty()) return;  // no room: the receive thread tries again before it waits
    }
    const bool wrote = std::find(results.begin(), results.end(), 0) != results.end();
    QueuedDone(batch, results);
    // Nothing written means no answer comes to bring the receive thread round.
    if (wrote || m_outbox.Size() == 0) return;
  }
}

void CMPPConnection::WriteBatch(std::vector<SubmitOutbox::Record>& batch, std::vector<int>& results, bool mayWait) {
  const size_t n = batch.size();
  thread_local std::vector<uint8_t> bytes;
  bytes.resize(n * kBuildBufferSize);
  std::vector<uint32_t> seqs(n);
  std::vector<size_t> ends(n);
  std::vector<int> built(n);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    seqs[i] = IncreaseSeqId();
    size_t length = 0;
    built[i] = BuildSubmitInto(bytes.data() + total, kBuildBufferSize, seqs[i], *batch[i], &length);
    total += length;
    ends[i] = total;
  }
  // Without a wait, as many as the socket takes at once; the rest stay
  // queued, in front, until the receive thread next comes round.
  size_t fit = n;
  if (!mayWait) {
    const size_t room = SendQueueRoom(total);
    while (fit > 0 && ends[fit - 1] > room) --fit;
  }
  if (fit < n) {
    std::vector<SubmitOutbox::Record> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(fit)),
                                           std::make_move_iterator(batch.end()));
    batch.resize(fit);
    m_outbox.PutBack(rest);
    if (fit == 0) {
      results.clear();
      return;
    }
  }
  const size_t count = fit;
  // The owner learns of each under the send lock, as of a worker's submit;
  // one it refuses leaves a gap that the bytes after it close.
  results.assign(count, 0);
  size_t begin = 0, kept = 0;
  for (size_t i = 0; i < count; ++i) {
    SubmitRecord& r = *batch[i];
    const size_t end = ends[i];
    r.Sequence_Id = seqs[i];
    r.SendTick = platform::GetTickCount();
    r.SendCount = r.SendCount + 1;
    if (!OnSubmit(r)) {
      results[i] = kErrSubmitRefused;
    } else {
      m_window.Writing(seqs[i]);
      if (built[i] != 0) {
        m_window.NotWritten(seqs[i]);
        results[i] = built[i];
      } else {
        if (kept != begin) std::memmove(bytes.data() + kept, bytes.data() + begin, end - begin);
        kept += end - begin;
        ends[i] = kept;
      }
    }
    begin = end;
  }
  if (kept == 0) return;
  size_t sent = 0;
  const int r = SendPdus(m_socket, bytes.data(), kept, &sent);
  for (size_t i = 0; i < count; ++i) {
    if (results[i] != 0 || r == 0 || ends[i] <= sent) continue;
    m_window.NotWritten(seqs[i]);
    results[i] = r;
  }
}

void CMPPConnection::QueuedDone(std::vector<SubmitOutbox::Record>& batch, const std::vector<int>& results) {
  for (size_t i = 0; i < batch.size() && i < results.size(); ++i) {
    if (results[i] != kErrSubmitRefused) SubmitDone(*batch[i], results[i]);
    m_window.Unreserve();  // reserved by the search that chose this link
  }
  m_outbox.Recycle(batch);
}

void CMPPConnection::FailQueued(int code, const char* why) {
  if (m_outbox.Size() == 0) return;
  std::vector<SubmitOutbox::Record> batch;
  {
    MyLockGuard g(m_sendLock);  // after any batch being written, in their order
    m_outbox.Take(batch);
  }
  if (batch.empty()) return;
  Log("ERROR|%zu queued submits not sent: %s;", batch.size(), why);
  for (auto& r : batch) {
    r->Sequence_Id = 0;  // never written
    r->LastError = static_cast<uint32_t>(code);
  }
  QueuedDone(batch, std::vector<int>(batch.size(), code));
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

size_t CMPPConnection::SendQueueRoom(size_t wanted) {
  // A quarter of the buffer: the kernel counts each queued segment's own
  // overhead against it too. What is queued now is at most what was queued
  // at the last reading plus all sent since, so the kernel is asked again
  // only when that bound leaves less than `wanted`, and at least every
  // kRoomReadEvery checks, as the kernel tunes the buffer both ways.
  const uint64_t sent = BytesSent();
  auto room = [&] {
    const uint64_t used = m_room.queued + (sent - m_room.sentThen);
    return used < m_room.buffer / 4 ? static_cast<size_t>(m_room.buffer / 4 - used) : size_t{0};
  };
  if (m_room.buffer > 0 && m_room.checks < kRoomReadEvery) {
    ++m_room.checks;
    if (room() >= wanted) return wanted;
  }
  const int fd = static_cast<int>(static_cast<unsigned int>(m_socket));
  int queued = 0, buffer = 0;
  socklen_t size = sizeof buffer;
  m_room = RoomReading{};
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
      queued < 0 || buffer <= 0)
    return 0;
  m_room = RoomReading{static_cast<uint64_t>(queued), static_cast<uint64_t>(buffer), sent, 0};
  return room();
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
