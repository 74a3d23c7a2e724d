// CMPPClient: the relay's CMPP client engine. It owns the gateway
// connections and the worker pool, names the connections, picks one for
// each outgoing message in rotation (waiting when all are occupied), splits
// long texts into segments with a concatenation header, queues a submit on
// its link, which writes several in one send and refills its window from the
// queue as answers come (a pool worker sends it when the link is logged out),
// and posts every submit answer, MO and status report to the pool. What happens
// to them is decided by the virtual operations a derived client overrides.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/MySync.h"
#include "common/ThreadPool.h"
#include "relay/cmpp/CMPPConnection.h"
#include "relay/cmpp/CMPPWorkItem.h"
#include "relay/cmpp/UsableWaiter.h"

namespace relay {

class CMPPClient {
 public:
  static constexpr int kErrNoConnection = 16005;
  static constexpr int kSubmitTries = 301;
  static constexpr uint32_t kSubmitRetryMs = 100;
  // How often Release logs a pool worker that outlived the pool's stop.
  static constexpr uint32_t kLateWorkerLogMs = 10000;
  // How often Release looks whether the answers it waits for have come.
  static constexpr uint32_t kAnswerPollMs = 10;

  CMPPClient();
  virtual ~CMPPClient();
  CMPPClient(const CMPPClient&) = delete;
  CMPPClient& operator=(const CMPPClient&) = delete;

  // Slot order as the engine calls them. Release stops the client in the
  // one order written down at ReleaseEngine; the client may start again.
  virtual void Release();
  virtual void OnConnected(CMPPConnection* connection);
  virtual void OnLoginFailed(CMPPConnection* connection, int result);
  virtual void OnConnectionClosed(CMPPConnection* connection);
  virtual int OnSubmit(CMPPConnection* connection, const SubmitRecord& record);
  virtual void OnSubmitOK(CMPPConnection* connection, const SubmitRecord& record);
  virtual void OnSubmitFail(CMPPConnection* connection, const SubmitRecord& record);
  virtual void OnSubmitResp(CMPPConnection* connection, const uint8_t msgId[8], uint32_t result, uint32_t sequenceId);
  // On the submitting thread: segment `first` of a split text (its Pk_number)
  // found no connection within the wait (`result`), after the segments before
  // it were handed on. Neither it nor any later segment of the text is sent.
  virtual void OnSegmentsNotSent(const SubmitRecord& first, int result);
  // On the receive thread, as the answer is read and before it is posted.
  virtual void OnSubmitRespRead(CMPPConnection* connection, uint32_t sequenceId);
  // On the receive thread, before a received MO or report is acknowledged:
  // an id of the owner's that travels with it to OnReceived (0 for none), or
  // kNotTaken when the owner could not keep it.
  virtual uint64_t OnDeliverRead(CMPPConnection* connection, const DeliverRecord& record);
  // A record OnDeliverRead could not keep gets no CMPP_DELIVER_RESP and is not
  // handed on: the gateway sends it again after its time-out. (No Result of
  // CMPP_DELIVER_RESP asks for a resend; a non-zero one refuses the message.)
  static constexpr uint64_t kNotTaken = ~uint64_t{0};

  // Received MOs and reports handed on and not yet stored: those in the pool
  // (each holds a 20 KB work item) and what the owner keeps waiting. Past
  // kIntakeBound the receive threads stop reading from the gateway, so TCP
  // flow control and the gateway's resends hold the rest; they read again
  // once it is down to half.
  static constexpr size_t kIntakeBound = 2000;
  size_t Backlog();
  // Records the owner keeps after their worker has run (waiting for the database).
  virtual size_t WaitingElsewhere() { return 0; }
  // A worker has run a received record.
  void IntakeDone() { --m_intake; }
  // On a pool worker: calls OnStatusReport or OnDeliver.
  virtual void OnReceived(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId, bool report);
  virtual void OnDeliver(CMPPConnection* connection, const DeliverRecord& record);
  virtual void OnStatusReport(CMPPConnection* connection, const DeliverRecord& record);
  // Token, TAB, text through LogWrite.
  virtual void Log(CMPPConnection* connection, const char* text);
  virtual void LogWrite(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  // On the releasing thread, once the pool has run everything and the
  // answers were awaited, before the links close: whatever submit is still
  // unanswered now will never be answered.
  virtual void OnReleaseDrained();

  // Creates the pool once: minimum max(2n + 2, workThreads) up to 800,
  // maximum max(2n + 6, workThreads + 100) up to 1024, n the processors.
  void StartThreadPool(int workThreads);
  bool IsStarted() const { return m_started.load() != 0; }
  unsigned PoolMinimum() const { return m_poolMin; }
  unsigned PoolMaximum() const { return m_poolMax; }
  CThreadPool& Pool() { return m_pool; }

  // A logged-in, running connection named "CMPP3TOKEN:"/"CMPP2TOKEN:" and
  // 17 digits of local time, or nullptr (its failure is in the log).
  CMPPConnection* CreateConnection(const char* address, uint16_t port, uint8_t version, const char* loginName,
                                   const char* secret, const char* icpid, uint32_t kind, int asiaInfo,
                                   int socketTimeout, int connectionTimeout);

  // Writes the record or hands it to a worker: 0, or 16005 when no connection was free
  // within the wait (cut short by EndSubmits or Release). A split text is taken (0) once
  // its first segment is; a later segment that finds no connection ends the text there
  // (OnSegmentsNotSent). The caller's record then carries the segment count in Pk_total.
  int Submit(SubmitRecord& record);
  // The caller's run of submits has ended (it is about to pause): what its
  // links still hold queued goes out now, where it can without waiting and
  // the window has room. Submit alone never leaves a record waiting longer
  // than the next answer due on its link or the next submit that finds no
  // free link.
  void WriteQueued();
  // Ends a Submit that waits for a free connection at once, and every later
  // one, until the next StartThreadPool: a stop's first step, so that the
  // MT thread it then waits for is not held in that wait.
  void EndSubmits();
  int SubmitLong(SubmitRecord& record);

  // Answers read together, in their order, as one work item per
  // CMPPWorkItem::kAnswersPerItem: one hand-off for all.
  void PostSubmitResp(CMPPConnection* connection, const SubmitAnswer* answers, size_t count);
  void PostDeliver(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId = 0);
  void PostStatusReport(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId = 0);

  void CloseAll();

  // The next usable connection in rotation, a slot of its window reserved,
  // or nullptr. Submit calls it counted in, which keeps a release from
  // freeing it; any other caller must not race a release.
  CMPPConnection* FindConnection();
  // A connection may have become usable (its send ended, an answer freed a
  // slot of its window, it logged in): a Submit waiting for one looks again.
  void NotifyUsable() { m_usable.Notify(); }
  UsableWaiter& Usable() { return m_usable; }
  size_t ConnectionCount();
  // Tests shorten the wait for a free connection (301 tries of 100 ms: the
  // product bounds the whole wait, each try waits at most the retry).
  void SetSubmitWait(int tries, uint32_t retryMs) {
    m_submitTries = tries;
    m_submitRetryMs = retryMs;
  }

  // Tests that hold every worker make each submit go through the pool.
  void SetSubmitHere(bool on) { m_submitHere = on; }

  // Next concatenation reference of the process: 1, 2, ... modulo 255.
  static uint8_t NextReference();
  // One message's content limit: 159 bytes for Msg_Fmt 0, else 140.
  static uint32_t SingleLimit(uint8_t msgFmt) { return msgFmt == 0 ? 159 : 140; }
  // Content bytes per segment of a split text.
  static uint32_t SegmentContent(uint8_t msgFmt) { return (msgFmt == 0 ? 156 : 140) - 6; }
  // The number of PDUs Submit sends for the record.
  static uint32_t SegmentCount(const SubmitRecord& r) {
    const uint32_t n = r.Msg_Length, per = SegmentContent(r.Msg_Fmt);
    return n > SingleLimit(r.Msg_Fmt) ? (n + per - 1) / per : 1;
  }

 protected:
  void ReleaseEngine();
  // LogWrite, or the service log while the client is being destroyed.
  void EngineLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  bool Post(WorkItemPtr<CMPPWorkItem> item);
  // The submitting thread queues the record on the chosen link, which
  // writes several in one send (CMPPConnection::Enqueue), so a submit costs
  // neither a hand-off to a worker nor a send of its own; true when queued.
  bool SubmitHere(CMPPConnection* connection, const SubmitRecord& record);
  // Whether SubmitHere queues a record on its link now, or leaves it to a worker.
  bool QueuesOnLinks() const { return m_submitHere.load(std::memory_order_relaxed) && !m_releasing.load(); }
  std::vector<CMPPConnection*> Links();
  // Under the list lock, by a thread counted in m_submitting.
  void WriteQueuedOnLinks();
  void AwaitAnswers(const std::vector<CMPPConnection*>& links);
  // At most `handed` submits unanswered or handed on for it.
  static bool Usable(const CMPPConnection& c, int handed);

  CThreadPool m_pool;
  CWorkerCmpp m_worker;
  CMPPConnection* m_cursor = nullptr;
  unsigned m_poolMin = 0;
  unsigned m_poolMax = 0;
  std::atomic<int32_t> m_started{0};
  MyCriticalSection m_listLock;
  std::vector<std::unique_ptr<CMPPConnection>> m_connections;
  std::atomic<int> m_submitTries{kSubmitTries};
  std::atomic<uint32_t> m_submitRetryMs{kSubmitRetryMs};
  UsableWaiter m_usable;
  std::atomic<int32_t> m_destroying{0};
  std::atomic<int32_t> m_releasing{0};  // set by EndSubmits (and so Release), cleared by the next pool start
  std::atomic<int64_t> m_intake{0};     // received records posted and not yet run
  // Threads inside Submit, counted from before their search until they no
  // longer use the connection it found (which they use outside the list
  // lock): a release waits until none is left before it drains the pool and frees the
  // connections.
  std::atomic<int32_t> m_submitting{0};
  std::atomic<bool> m_submitHere{true};
};

}  // namespace relay
