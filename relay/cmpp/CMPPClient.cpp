#include "relay/cmpp/CMPPClient.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/localtime.h"
#include "platform/tick.h"
#include "relay/cmpp/CmppEncoder.h"
#include "relay/cmpp/MsgId.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

std::atomic<uint32_t> g_reference{0};

}  // namespace

CMPPClient::CMPPClient() = default;

CMPPClient::~CMPPClient() {
  m_destroying = 1;  // the derived client's LogWrite is gone by now
  try {
    ReleaseEngine();
  } catch (...) {
  }
}

void CMPPClient::Release() { ReleaseEngine(); }

// The one release order, for the stop, the re-initialisation and a failed
// start alike, so that nothing acknowledged is dropped and nothing answered
// is recorded as lost:
//  1. Every link holds its delivers (no CMPP_DELIVER_RESP goes out from here
//     on; the gateway keeps what it sends now) and makes no new login, which
//     would replace the login whose answers are still to come.
//  2. Submit is ended (EndSubmits): one that waits for a free connection
//     returns at once, and the release waits for every submitting thread
//     still counted in, so no connection it found is freed under it; a
//     submit such a thread is sending itself is written to its end. Then the
//     pool runs everything it holds: queued answers, MOs and reports are
//     recorded, queued submits are written. From here on the pool refuses
//     posts, and the receive thread runs what it read itself.
//  3. For at most one socket time-out: the submits queued on each link are
//     written as its window has room (a link logged out reports them unsent),
//     and the answers of the submits written are awaited on every link still
//     logged in, and those read are handed on. What is still queued then is
//     reported unsent (16001).
//  4. OnReleaseDrained: what is still unanswered will never be; the owner
//     records it.
//  5. The links are logged out and closed.
void CMPPClient::ReleaseEngine() {
  EndSubmits();
  const std::vector<CMPPConnection*> links = Links();
  for (CMPPConnection* c : links) {
    c->HoldDelivers(true);
    c->EndLogins();
  }
  // Each is at most one send away, bounded by its time-out: a search or a
  // wait sees the flag and ends.
  if (const int32_t n = m_submitting.load(); n != 0) {
    EngineLog("Release|%d submitting threads still use a connection, waiting for them;", n);
    while (m_submitting.load() != 0) platform::Sleep(1);
  }
  if (m_started.exchange(0) != 0) {
    // Items no worker took before the stop's wait ran out (every worker held)
    // run here, as the pool would have run them.
    std::vector<CThreadPool::Unrun> unrun = m_pool.Stop();
    if (!unrun.empty())
      EngineLog("ERROR|Release|%zu queued items run on the releasing thread, every pool worker being held;",
                unrun.size());
    for (CThreadPool::Unrun& u : unrun)
      if (u.worker) u.worker->Execute(u.item.get());
    // A worker the stop had to abandon still calls this client and uses its
    // connections: both stay until it has returned.
    while (!m_pool.WaitForAbandoned(kLateWorkerLogMs))
      EngineLog("ERROR|Release|a pool worker is still running after %u ms, waiting for it;", kLateWorkerLogMs);
  }
  AwaitAnswers(links);
  if (!m_destroying) OnReleaseDrained();
  CloseAll();
}

std::vector<CMPPConnection*> CMPPClient::Links() {
  // Only CloseAll removes connections, and it runs on the releasing thread.
  MyLockGuard g(m_listLock);
  std::vector<CMPPConnection*> links;
  for (auto& c : m_connections) links.push_back(c.get());
  return links;
}

void CMPPClient::AwaitAnswers(const std::vector<CMPPConnection*>& links) {
  int timeout = 0;
  for (CMPPConnection* c : links) timeout = std::max(timeout, c->SocketTimeout());
  const uint32_t start = platform::GetTickCount();
  auto waiting = [&] {
    bool any = false;
    for (CMPPConnection* c : links) {
      // What the submitting thread queued goes out as the window frees.
      c->WriteQueuedToEnd();
      if ((c->IsLoggedIn() && c->IsRunning() && (c->Unanswered() > 0 || c->AnswersUnposted() > 0)) ||
          c->Reserved() > 0)  // queued, or a batch being written whose hooks are still to run
        any = true;
    }
    return any;
  };
  while (waiting() && platform::GetTickCount() - start < static_cast<uint32_t>(timeout) * 1000u)
    platform::Sleep(kAnswerPollMs);
  for (CMPPConnection* c : links)
    if (c->Queued() != 0) c->FailQueuedAtEnd();
}

void CMPPClient::OnReleaseDrained() {}

void CMPPClient::OnConnected(CMPPConnection*) {}
void CMPPClient::OnLoginFailed(CMPPConnection*, int) {}
void CMPPClient::OnConnectionClosed(CMPPConnection*) {}
int CMPPClient::OnSubmit(CMPPConnection*, const SubmitRecord&) { return 1; }
void CMPPClient::OnSubmitOK(CMPPConnection*, const SubmitRecord&) {}
void CMPPClient::OnSubmitFail(CMPPConnection*, const SubmitRecord&) {}
void CMPPClient::OnSubmitResp(CMPPConnection*, const uint8_t*, uint32_t, uint32_t) {}
void CMPPClient::OnSegmentsNotSent(const SubmitRecord&, int) {}
void CMPPClient::OnSubmitRespRead(CMPPConnection*, uint32_t) {}
uint64_t CMPPClient::OnDeliverRead(CMPPConnection*, const DeliverRecord&) { return 0; }
void CMPPClient::OnReceived(CMPPConnection* connection, const DeliverRecord& record, uint64_t, bool report) {
  if (report)
    OnStatusReport(connection, record);
  else
    OnDeliver(connection, record);
}
void CMPPClient::OnDeliver(CMPPConnection*, const DeliverRecord&) {}
void CMPPClient::OnStatusReport(CMPPConnection*, const DeliverRecord&) {}

void CMPPClient::Log(CMPPConnection* connection, const char* text) {
  EngineLog("%s\t%s", connection ? connection->Token().c_str() : "", text);
}

void CMPPClient::EngineLog(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (m_destroying)
    LogText(kLogError, "client", text);
  else
    LogWrite("%s", text);
}

void CMPPClient::EndSubmits() {
  m_releasing = 1;
  m_usable.Notify();  // a Submit that waits for a free connection looks again and sees the flag
}

void CMPPClient::StartThreadPool(int workThreads) {
  m_releasing = 0;  // also for a client kept across a re-initialisation, whose pool still runs
  if (m_started) return;
  const unsigned n = platform::NumberOfProcessors();
  const unsigned work = workThreads > 0 ? static_cast<unsigned>(workThreads) : 0u;
  m_poolMin = std::min(std::max(2 * n + 2, work), 800u);
  m_poolMax = std::min(std::max(2 * n + 6, work + 100), 1024u);
  m_pool.Create(m_poolMin, m_poolMax);
  m_started = 1;
}

CMPPConnection* CMPPClient::CreateConnection(const char* address, uint16_t port, uint8_t version,
                                             const char* loginName, const char* secret, const char* icpid,
                                             uint32_t kind, int asiaInfo, int socketTimeout, int connectionTimeout) {
  const platform::LocalTime t = platform::GetLocalTime();
  char token[64];
  std::snprintf(token, sizeof token, "%s%04d%02d%02d%02d%02d%02d%03d",
                version > kCmppVersion20 ? "CMPP3TOKEN:" : "CMPP2TOKEN:", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  platform::Sleep(10);  // the next connection's token is a different one

  auto connection = std::make_unique<CMPPConnection>(this, token, address, port, version, loginName, secret, icpid,
                                                     kind, asiaInfo, socketTimeout, connectionTimeout);
  if (!(connection->IsLoggedIn() && connection->IsRunning())) return nullptr;  // destroyed here
  MyLockGuard g(m_listLock);
  m_connections.push_back(std::move(connection));
  return m_connections.back().get();
}

bool CMPPClient::Usable(const CMPPConnection& c, int handed) {
  // The window counts what is already handed on for the connection. Pool
  // workers write what they are given, so through them no more than
  // kWindow + 1 submits are ever in flight; the link's own queue writes only
  // what the window has room for, so it may hold a window more.
  return c.Kind() != CMPPConnection::kMoOnly && c.IsLoggedIn() && c.IsRunning() && !c.IsBusy() &&
         c.Unanswered() + c.Reserved() <= handed;
}

CMPPConnection* CMPPClient::FindConnection() {
  // What SubmitHere does with the record it finds a link for: queue it there
  // (a window more) or hand it to a worker.
  const int handed = CMPPConnection::kWindow + (QueuesOnLinks() ? CMPPConnection::kQueueDepth : 0);
  MyLockGuard g(m_listLock);
  CMPPConnection* lastLooked = nullptr;
  size_t start = 0;
  bool cursorFound = false;
  if (m_cursor != nullptr) {
    for (size_t i = 0; i < m_connections.size(); ++i) {
      if (strcasecmp(m_connections[i]->Token().c_str(), m_cursor->Token().c_str()) == 0) {
        start = i + 1;
        cursorFound = true;
        break;
      }
    }
  }
  auto pick = [&](CMPPConnection* c) {
    c->SetSelected(1);
    c->ReserveSlot();
    m_cursor = c;
    return c;
  };
  if (cursorFound) {
    for (size_t i = start; i < m_connections.size(); ++i) {
      lastLooked = m_connections[i].get();
      if (Usable(*lastLooked, handed)) return pick(lastLooked);
    }
  }
  for (auto& c : m_connections) {
    lastLooked = c.get();
    if (Usable(*lastLooked, handed)) return pick(lastLooked);
  }
  if (lastLooked) lastLooked->SetSelected(0);
  return nullptr;
}

size_t CMPPClient::ConnectionCount() {
  MyLockGuard g(m_listLock);
  return m_connections.size();
}

bool CMPPClient::Post(WorkItemPtr<CMPPWorkItem> item) {
  if (!m_started) return false;
  return m_pool.Post(&m_worker, std::move(item));
}

int CMPPClient::Submit(SubmitRecord& record) {
  if (record.Msg_Length > SingleLimit(record.Msg_Fmt)) return SubmitLong(record);
  // The tries' total (301 x 100 ms) bounds the wait; each failed search waits
  // at most one retry, and less as soon as a connection may have become
  // usable, so a connection that is free again is used at once.
  const auto retry = std::chrono::milliseconds(m_submitRetryMs.load());
  const auto deadline = std::chrono::steady_clock::now() + retry * std::max(m_submitTries.load(), 0);
  // Counted in before the search: a release waits until this thread no
  // longer uses the connection the search found; a release that began
  // first is seen below, before any search.
  m_submitting.fetch_add(1);
  struct CountedOut {
    std::atomic<int32_t>& n;
    ~CountedOut() { n.fetch_sub(1); }
  } countedOut{m_submitting};
  for (;;) {
    // Taken before the flag is read: EndSubmits' Notify after that read ends the wait.
    const uint64_t seen = m_usable.Generation();
    if (m_releasing.load()) break;
    if (CMPPConnection* c = FindConnection()) {
      // This thread sends itself when it can: a worker's send, even a spinning one's, costs more and gains no rate.
      if (SubmitHere(c, record)) return 0;
      auto item = CMPPWorkItem::New();
      item->FillSubmit(this, c, record);
      if (Post(std::move(item))) return 0;
      c->ReleaseSlot();
      break;  // no pool runs (never started): nobody would send it
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // What waits queued on the links goes out before this thread sleeps:
    // their answers are what frees a window.
    WriteQueuedOnLinks();
    m_usable.WaitAfter(seen, std::min<std::chrono::steady_clock::duration>(retry, deadline - now));
  }
  EngineLog("The record whose id is equal to %u failed to be sent!", record.SubmitID);
  return kErrNoConnection;
}

bool CMPPClient::SubmitHere(CMPPConnection* connection, const SubmitRecord& record) {
  // Once a release has begun the pool, which it drains after this thread is
  // out, sends the record.
  if (!QueuesOnLinks()) return false;
  // The link queues its own copy, which keeps the slot the search reserved.
  return connection->Enqueue(record);
}

void CMPPClient::WriteQueued() {
  m_submitting.fetch_add(1);  // as a Submit: a release does not free the links under it
  if (!m_releasing.load()) WriteQueuedOnLinks();
  m_submitting.fetch_sub(1);
}

void CMPPClient::WriteQueuedOnLinks() {
  MyLockGuard g(m_listLock);
  for (auto& c : m_connections)
    if (c->Queued() != 0) c->WriteQueuedNow();
}

uint8_t CMPPClient::NextReference() {
  return static_cast<uint8_t>((g_reference.fetch_add(1, std::memory_order_relaxed) + 1) % 255);
}

int CMPPClient::SubmitLong(SubmitRecord& record) {
  const uint32_t length = record.Msg_Length;
  if (length > sizeof record.Msg_Content) {
    EngineLog("ERROR|SubmitLong|SUBMITID=%u|MSG_LENGTH=%u exceeds %zu bytes, not sent;", record.SubmitID, length,
             sizeof record.Msg_Content);
    return kErrPduTooLarge;
  }
  const uint32_t per = SegmentContent(record.Msg_Fmt);
  const uint32_t count = SegmentCount(record);
  const uint8_t reference = NextReference();
  auto part = std::make_unique<SubmitRecord>();
  int result = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    const uint32_t from = (i - 1) * per;
    const uint32_t n = std::min(per, length - from);
    CopySubmitRecord(*part, record);
    part->TP_udhi = 1;
    part->Pk_total = static_cast<uint8_t>(count);
    part->Pk_number = static_cast<uint8_t>(i);
    const uint8_t header[6] = {0x05, 0x00, 0x03, reference, static_cast<uint8_t>(count), static_cast<uint8_t>(i)};
    std::memcpy(part->Msg_Content, header, 6);
    std::memcpy(part->Msg_Content + 6, record.Msg_Content + from, n);
    part->Msg_Length = n + 6;
    part->Msg_Content[n + 6] = 0;
    result = Submit(*part);
    if (result != 0) {
      // Once a segment is out the row is taken, whatever befalls the rest: a
      // later segment sent on its own would be an orphan to the handset, and
      // the whole text polled again would send the first segments twice.
      if (i > 1) {
        OnSegmentsNotSent(*part, result);
        result = 0;
      }
      break;
    }
  }
  record.Pk_total = static_cast<uint8_t>(count);
  return result;
}

// A post the pool refuses (it is stopping) is run by the receive thread
// itself: what was read and acknowledged is never dropped.
void CMPPClient::PostSubmitResp(CMPPConnection* connection, const SubmitAnswer* answers, size_t count) {
  for (size_t from = 0; from < count; from += CMPPWorkItem::kAnswersPerItem) {
    const size_t n = std::min(count - from, CMPPWorkItem::kAnswersPerItem);
    auto item = CMPPWorkItem::New();
    item->FillSubmitResp(this, connection, answers + from, n);
    if (!Post(std::move(item)))
      for (size_t i = from; i < from + n; ++i)
        OnSubmitResp(connection, answers[i].Msg_Id, answers[i].Result, answers[i].Sequence_Id);
  }
}

size_t CMPPClient::Backlog() {
  const int64_t inPool = m_intake.load();
  return static_cast<size_t>(inPool > 0 ? inPool : 0) + WaitingElsewhere();
}

void CMPPClient::PostDeliver(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId) {
  auto item = CMPPWorkItem::New();
  item->FillDeliver(CMPPWorkItem::kDeliver, this, connection, record);
  item->journalId = journalId;
  ++m_intake;  // before the post: the worker may be done before Post returns
  if (!Post(std::move(item))) {
    --m_intake;
    OnReceived(connection, record, journalId, false);
  }
}

void CMPPClient::PostStatusReport(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId) {
  auto item = CMPPWorkItem::New();
  item->FillDeliver(CMPPWorkItem::kStatusReport, this, connection, record);
  item->journalId = journalId;
  ++m_intake;
  if (!Post(std::move(item))) {
    --m_intake;
    OnReceived(connection, record, journalId, true);
  }
}

void CMPPClient::CloseAll() {
  MyLockGuard g(m_listLock);
  while (!m_connections.empty()) {
    m_connections.front()->Stop();
    m_connections.erase(m_connections.begin());
  }
  m_cursor = nullptr;
}

}  // namespace relay
