// The receive thread's loop: reads the link, pauses a link that carries MOs
// while the owner's backlog is past its bound, and hands answers (several in
// one post), MOs and reports to the owner. Everything here runs on the receive thread; the
// login before it starts reads the login's answer on the starting thread.
#include "relay/cmpp/CMPPConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/tick.h"
#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CMPPWorkItem.h"
#include "relay/cmpp/LinkWords.h"

namespace relay {

std::unique_ptr<RecvBuffer> CMPPConnection::NewRecvBuffer() {
  auto b = std::make_unique<RecvBuffer>();
  std::memset(b.get(), 0, sizeof(RecvBuffer));
  return b;
}

int CMPPConnection::Run() {
  uint32_t lastActivity = platform::GetTickCount();
  if (m_stopped) {
    m_running = 0;
    return 0;
  }
  int last = 0;
  auto buffer = NewRecvBuffer();
  do {
    // Answers read so far go to the pool before a read that may wait, unless
    // more arrive within kAnswerHold of the first of them: on a busy link one
    // hand-off then serves many answers instead of one or two.
    if (!m_answers.empty() && (last != 0 || (!m_receiver.HoldsWholePdu() && !MoreWithinHold()))) PostAnswers();
    const uint32_t idle = platform::GetTickCount() - lastActivity;
    if (last != 0 || static_cast<int64_t>(idle) > m_idleLimitMs.load()) {
      lastActivity = platform::GetTickCount();
      m_loggedIn = 0;
      if (m_loginsEnded || Login() != 0) {
        // As a worker's submit that finds the link logged out after an attempt.
        FailQueued(kErrNoLogin);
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

bool CMPPConnection::MoreWithinHold() {
  WriteQueuedBeforeWait();
  // A release waits for every answer read: it gets them at once.
  if (m_loginsEnded) return false;
  const auto held = std::chrono::steady_clock::now() - m_answersSince;
  if (held >= kAnswerHold) return false;
  const unsigned int handle = m_socket;
  if (handle == 0 || handle == TCPSocket::kInvalidSocket) return false;
  const int fd = static_cast<int>(handle);
  pollfd p{fd, POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerHold - held).count();
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // While more answers are due the kernel wakes this thread only once
  // several are in, not for each: on a busy link a wake-up costs more than
  // the answers it brings. The mark is back at one byte before any read,
  // whose waits for the rest of a PDU must not wait for more.
  const int due = std::min(m_window.Unanswered(), kAnswersPerWake);
  const int lowWater = due > 1 ? due * static_cast<int>(kHeaderLength + CmppLengths::For(Version()).submitRespBody) : 1;
  if (lowWater > 1) SetLowWater(fd, lowWater);
  // Readable, or a shut-down socket, or an error: the read that follows
  // tells which; only a quiet link has the answers posted first.
  const bool more = ::ppoll(&p, 1, &t, nullptr) > 0;
  if (lowWater > 1) SetLowWater(fd, 1);
  return more;
}

void CMPPConnection::SetLowWater(int fd, int bytes) {
  // A mark not set only costs wake-ups.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

bool CMPPConnection::TakeDeliver(RecvBuffer& b) {
  if (m_deliversHeld) return false;
  // An MO on an MT-only link while the backlog is past its bound is left
  // to the gateway to send again, as a pausing link would leave it.
  if (m_kind == kMtOnly && m_owner && m_owner->Backlog() > CMPPClient::kIntakeBound) return false;
  const uint64_t id = m_owner ? m_owner->OnDeliverRead(this, b.body.deliver) : 0;
  if (id == CMPPClient::kNotTaken) return false;  // not written down: not acknowledged
  m_deliverJournalId = id;
  return true;
}

void CMPPConnection::PostAnswers() {
  if (m_answers.empty()) return;
  if (m_owner) m_owner->PostSubmitResp(this, m_answers.data(), m_answers.size());
  m_answersUnposted.fetch_sub(static_cast<int32_t>(m_answers.size()));
  m_answers.clear();
}

void CMPPConnection::HoldReading() {
  Log("信息：%zu received records wait: reading from the gateway paused;", m_owner->Backlog());
  // The backlog is read without m_stateMutex: it takes the owner's locks.
  while (!m_stopped && !m_stopRequested && m_owner->Backlog() > CMPPClient::kIntakeBound / 2) {
    WriteQueuedBeforeWait();  // submits go on: only reading pauses
    std::unique_lock<std::mutex> lk(m_stateMutex);
    m_stateCv.wait_for(lk, std::chrono::milliseconds(kHoldPollMs), [&] { return m_stopRequested.load() != 0; });
  }
  Log("信息：%zu received records wait: reading from the gateway resumed;", m_owner->Backlog());
}

void CMPPConnection::OnSubmitResp(const SubmitAnswer& answer) {
  // The owner marks its entry answered before the window lets the submit go:
  // a release that sees the window empty must find the entry marked, or it
  // records an answered submit as lost. Marked before the hand-off to the
  // pool too, so a relogin this thread makes next does not take it for one
  // whose answer never came.
  if (m_owner) m_owner->OnSubmitRespRead(this, answer.Sequence_Id);
  // Counted before the window lets it go, so that a release never sees it
  // in neither (AnswersUnposted).
  m_answersUnposted.fetch_add(1);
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
  if (m_answers.empty()) m_answersSince = std::chrono::steady_clock::now();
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

}  // namespace relay
