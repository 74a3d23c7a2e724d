// CMPPConnection: one TCP connection of the relay to the gateway as an SP
// client of CMPP 2.0/3.0. It logs in, keeps the login alive with heartbeats,
// logs in again after a failure or a long silence, sends CMPP_SUBMIT for the
// submitting thread or a pool worker within a window of 16 unanswered
// submits, counts what it sent and received, and hands every answer, MO and
// report to its owner. Its jobs live in files of their own: life and stop
// (CMPPConnection.cpp), login (...Login.cpp), the receive loop and its pause
// (...Receive.cpp), the send path (...Send.cpp), heartbeats (...Heartbeat.cpp).
//
// Threads: the owner's (Start, Stop, EndLogins, HoldDelivers, WriteQueuedToEnd),
// the receive thread (Run: reads, relogins, heartbeats, answers to the
// gateway, queued submits before it waits), pool workers (Submit) and the
// submitting thread (Enqueue).
// Who touches the shared state when:
//  - the socket: while the receive thread runs, that thread alone creates,
//    reads and replaces it (before it, the thread that logs in). Its identity
//    (create, close, shutdown) changes under m_socketMutex, every write and a
//    whole login under m_sendLock. A worker that finds the connection logged
//    out re-checks under the send lock, then asks the receive thread to log
//    in and waits for that attempt, so no thread reads another's login answer.
//  - m_room: under the send lock only.
//  - m_outbox: SubmitOutbox's own rule; what it holds is written under the
//    send lock, never more than the window has room for, by the submitting
//    thread only when the lock is free and the socket takes the batch at
//    once, else by the receive thread before its next wait, which an answer
//    due on the link always brings (a release's drain waits for the lock).
//  - m_window: SubmitWindow's own rule.
//  - m_answers, m_answersSince, m_unmatchedAnswers, m_deliverJournalId,
//    the receiver's buffered stream and the socket's low-water mark: the
//    receive thread only (the count of unposted answers is an atomic a
//    release reads). The mark is above one byte only inside the held wait.
//  - the relogin pause, login requests and attempts, the thread's end:
//    under m_stateMutex, signalled on m_stateCv.
//  - the flags and counters are atomics: each flag is set by the one event
//    it names (a login under the send lock sets m_loggedIn, Stop sets
//    m_stopRequested, Release sets m_loginsEnded) and read anywhere.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/MySync.h"
#include "relay/cmpp/CCmpp.h"
#include "relay/cmpp/CmppReceiver.h"
#include "relay/cmpp/RelaySocket.h"
#include "relay/cmpp/SubmitOutbox.h"
#include "relay/cmpp/SubmitWindow.h"

namespace relay {

class CMPPClient;

class CMPPConnection : public CCmpp {
 public:
  enum : uint32_t { kMoOnly = 0, kMtOnly = 1, kMtAndMo = 2 };
  static constexpr int kErrNoLogin = 16001;
  static constexpr int kErrAlreadyStarted = 16002;
  static constexpr int kErrSubmitRefused = 16006;
  static constexpr int kErrStopping = 10004;  // WSAEINTR: a login cut short by Stop
  static constexpr int kWindow = 16;
  // Submits a link takes queued behind a full window: as answers free the
  // window its receive thread refills it from the queue before it next
  // waits, without waiting for the submitting thread to come round. What is
  // on the wire stays within the window (kWindow + 1 unanswered).
  static constexpr int kQueueDepth = kWindow;
  static constexpr uint32_t kDefaultReloginPauseMs = 5000;
  static constexpr uint32_t kStopWaitMs = 13000;

  struct Statistics {
    uint32_t MT_OK, MT_FAIL, RESP_OK, RESP_FAIL, MO, SR;
  };

  // Holds the socket time-out to 10 ... 60 s and, unless startNow is false
  // (tests that shorten the time-outs first), calls Start.
  CMPPConnection(CMPPClient* owner, const char* token, const char* address, uint16_t port, uint8_t version,
                 const char* loginName, const char* secret, const char* icpid, uint32_t kind, int asiaInfo,
                 int socketTimeout, int connectionTimeout, bool startNow = true);
  ~CMPPConnection() override;

  // 0, 16002 when already started, or the login's result.
  int Start();
  // Logout, wait for the receive thread, statistics line, owner's OnConnectionClosed.
  void Stop();
  // 0; Status + 10 refused; 4 not a CMPP_CONNECT_RESP; 5; -1; socket errors.
  int Login();
  void Logout();
  int ActiveTest();
  // Sends one submit (pool worker): the send result, 16001 or 16006.
  int Submit(SubmitRecord& record);
  // The submitting thread hands the link a record whose slot its search
  // reserved: false (nothing done, a worker is to send it) when the link is
  // logged out. A queued record is written, numbered and told to the owner
  // with the others queued, in one send: at once when nothing is due on the
  // link or kQueuedPerSend are together (if the send lock is free, the
  // window has room for them and the socket takes them without waiting),
  // else by the receive thread before it next waits for the gateway, as
  // many as the window has room for once it has room for kQueuedPerSend (or
  // for all queued). It gives its slot back once its hooks ran.
  bool Enqueue(const SubmitRecord& record);
  static constexpr size_t kQueuedPerSend = 8;
  // Submits queued and not yet written.
  size_t Queued() const { return m_outbox.Size(); }
  // The submitting thread's end of a run: the queued go out if they can
  // without a wait, as many as the window has room for.
  void WriteQueuedNow() { WriteQueued(false); }
  // Waits for the gateway the receive thread has begun, each after writing
  // what was queued then: a test knows the thread is asleep on the socket.
  uint64_t WaitsBegun() const { return m_waitsBegun.load(); }
  // A release's drain, called until the queue is empty or the release's
  // wait ends: what the window has room for is written, waiting for the
  // send lock and the socket as a worker would; a link logged out reports
  // its queue unsent (16001).
  void WriteQueuedToEnd();
  // The release's wait has ended: what is still queued is reported unsent
  // (16001), with a line that says why.
  void FailQueuedAtEnd();
  int RecvSmgMsg(RecvBuffer* buffer, int* decodeResult) { return m_receiver.RecvSmgMsg(buffer, decodeResult); }

  virtual void PrintStatistics();
  virtual void OnConnected();
  virtual void OnLoginFailed(int code);
  virtual void OnConnectionClosed();
  virtual int OnSubmit(const SubmitRecord& record);
  virtual void OnSubmitOK(const SubmitRecord& record);
  virtual void OnSubmitFail(const SubmitRecord& record);
  virtual void OnSubmitResp(const SubmitAnswer& answer);
  virtual void OnDeliver(const DeliverRecord& record);
  virtual void OnStatusReport(const DeliverRecord& record);
  virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The receive thread's body; its result is the last receive result.
  virtual int Run();

  const std::string& Token() const { return m_token; }
  uint32_t Kind() const { return m_kind; }
  bool IsStopped() const { return m_stopped.load() != 0; }
  bool IsLoggedIn() const { return m_loggedIn.load() != 0; }
  bool IsRunning() const { return m_running.load() != 0; }
  // What is in flight on the link (SubmitWindow says who changes what).
  bool IsBusy() const { return m_window.Busy(); }
  int Unanswered() const { return m_window.Unanswered(); }
  // Answers read and not yet handed to the owner's pool (or, once the pool
  // refuses, run): a release waits for them as for the unanswered.
  int AnswersUnposted() const { return m_answersUnposted.load(); }
  // Submits handed to the pool or queued for this connection and not yet
  // sent or given up: with the unanswered ones, what the search counts. The
  // owner's search reserves (under its list lock), the worker releases after
  // Submit, the writer of a queued one once its hooks have run.
  int Reserved() const { return m_window.Reserved(); }
  void ReserveSlot() { m_window.Reserve(); }
  void ReleaseSlot() { m_window.Unreserve(); }

  // Delivers held: the receive loop goes on reading the link (submit
  // answers, heartbeats, a terminate are served as ever), but a CMPP_DELIVER
  // is neither journaled, acknowledged nor handed on: the gateway keeps it
  // and sends it again. Release holds every link before it drains the pool;
  // whoever must stop taking MOs and reports in may hold and let go again.
  void HoldDelivers(bool hold) { m_deliversHeld = hold ? 1 : 0; }
  bool DeliversHeld() const { return m_deliversHeld.load() != 0; }
  // No new login from now on (receive thread, heartbeat, workers); a login
  // under way is cut short. A link that fails stays logged out until Stop.
  // Release ends logins first, so that no login replaces the one whose
  // answers it still waits for.
  void EndLogins();
  // Counts successful logins; a submit written under the send lock belongs
  // to the login current then (the owner's OnSubmit runs under that lock).
  uint64_t LoginGeneration() const { return m_loginGeneration.load(); }
  int Selected() const { return m_selected.load(); }
  void SetSelected(int value) { m_selected = value; }
  Statistics GetStatistics() const;
  unsigned int SocketHandle() const { return m_socket; }
  int RunResult() const { return m_runResult.load(); }

  // Time-outs that tests shorten: the pause between relogins (5000 ms) and
  // the idle limit (ConnectionTimeout x 1000 ms).
  void SetReloginPause(uint32_t ms) { m_reloginPauseMs = ms; }
  void SetIdleLimitMs(int64_t ms) { m_idleLimitMs = ms; }

 private:
  // Under the send lock, with the send begun: numbers the record, tells the
  // owner (OnSubmit) and writes the PDU (built = the build's result).
  int WriteSubmit(SubmitRecord& record, uint32_t sequenceId, const BuiltPdu& pdu, int built);
  // After the send has ended: the statistics and the owner's OnSubmitOK/Fail.
  void SubmitDone(SubmitRecord& record, int result);
  // How many bytes the socket's send queue takes without waiting, with a
  // wide margin (the kernel counts its own overhead too); `wanted` when at
  // least that much is surely there. Under the send lock.
  size_t SendQueueRoom(size_t wanted);
  // Writes the queued records if the send lock can be had (waiting for it
  // and for the socket only when mayWait): the submitting thread and the
  // receive thread never wait; what they leave stays queued. Only once the
  // window has room for `least` of them (or all queued): while answers
  // trickle in, a send then carries several, not one each.
  void WriteQueued(bool mayWait, size_t least = 1);
  // Under the send lock: numbers and writes `batch`, `results` each one's
  // send result (kErrSubmitRefused: the owner refused it). Without mayWait,
  // what the socket has no room for goes back to the outbox, out of `batch`.
  void WriteBatch(std::vector<SubmitOutbox::Record>& batch, std::vector<int>& results, bool mayWait);
  // The queued records are not sent on this link: each reported with
  // Sequence_Id 0 and `code`, as a worker's submit that finds no login,
  // after a line that gives `why`.
  void FailQueued(int code, const char* why = "the link is logged out");
  // Room in the window: how many more may be written now.
  int WindowRoom() const { return kWindow + 1 - m_window.Unanswered(); }
  // The hooks and slots of records whose send ended.
  void QueuedDone(std::vector<SubmitOutbox::Record>& batch, const std::vector<int>& results);
  // Receive thread, before it waits: what is queued goes out now.
  void WriteQueuedBeforeWait();
  int LoginImpl(bool onlyIfLoggedOut);
  int LoginExchange(uint8_t version);
  bool LoginForSubmit();
  bool WaitForReceiveThreadLogin();
  void NoteLoginAttempt();
  void PauseForRelogin();
  bool OnReceiveThread() const { return std::this_thread::get_id() == m_receiveThreadId.load(); }
  int NewSocket();
  void CloseSocket();
  void ShutdownSocket();
  void ThreadMain();
  bool WaitThreadEnd(uint32_t ms);
  // Receive thread: hands the answers read so far to the owner in one post.
  void PostAnswers();
  // Receive thread of a link that carries MOs (kind 0 or 2): once the owner's
  // backlog is past its bound, reads nothing (heartbeats and submit answers
  // wait too) until it is down to half. An MT-only link never pauses; it
  // leaves MOs unanswered while the backlog is past its bound.
  void HoldReading();
  static constexpr int kHoldPollMs = 20;
  // Receive thread, before a CMPP_DELIVER is acknowledged: whether the link
  // takes it now (not while delivers are held or, on an MT-only link, the
  // backlog is past its bound; nor when the owner cannot write it down).
  bool TakeDeliver(RecvBuffer& buffer);
  static std::unique_ptr<RecvBuffer> NewRecvBuffer();
  // Receive thread, with answers not yet posted: whether the socket has
  // something to read (or has failed) before the first of them has waited
  // kAnswerHold. While more answers are due it waits for up to
  // kAnswersPerWake of them (the socket's low-water mark), then puts the
  // mark back to one byte.
  bool MoreWithinHold();
  // How long a read answer may wait for more before they are posted: a
  // wake-up of a pool worker costs more than many answers, and the owner
  // marks its entries as the answers are read. A link being released (its
  // logins ended) posts at once.
  static constexpr std::chrono::microseconds kAnswerHold{1000};
  // Answers one wake-up of the held wait waits for, when as many are due:
  // half the window, so the other half is still in flight meanwhile.
  static constexpr int kAnswersPerWake = kWindow / 2;
  static void SetLowWater(int fd, int bytes);

  std::atomic<int32_t> m_selected{0};
  CMPPClient* const m_owner;
  const std::string m_token;
  const std::string m_address;
  const uint16_t m_port;
  const std::string m_loginName;
  const std::string m_secret;
  const std::string m_icpid;
  const uint32_t m_kind;
  const int m_asiaInfo;
  RelaySocket m_socket;
  std::atomic<int32_t> m_stopped{1};
  std::atomic<int32_t> m_loggedIn{0};
  std::atomic<int32_t> m_running{0};
  std::atomic<uint32_t> m_reloginPauseMs{kDefaultReloginPauseMs};
  MyCriticalSection m_sendLock;
  std::thread m_thread;
  const int m_connectionTimeout;
  std::atomic<int64_t> m_idleLimitMs;
  std::atomic<uint32_t> m_mtOk{0}, m_mtFail{0}, m_respOk{0}, m_respFail{0}, m_mo{0}, m_sr{0};
  SubmitWindow m_window;
  std::atomic<int32_t> m_deliversHeld{0};
  std::atomic<int32_t> m_loginsEnded{0};
  uint32_t m_unmatchedAnswers = 0;  // receive thread only: unmatched answers in a row
  uint64_t m_deliverJournalId = 0;  // receive thread only: from the read to the post
  // Receive thread only: answers read and not yet posted. Posted once 32 are
  // read, before a read that may wait once the first has waited kAnswerHold
  // (or nothing more came meanwhile), before a read waits for the rest of a
  // PDU, and before anything else is handed on or done to the link, so none
  // waits longer behind the link's silence or a gateway that drips.
  std::vector<SubmitAnswer> m_answers;
  std::chrono::steady_clock::time_point m_answersSince;  // the first of m_answers was read
  std::atomic<int32_t> m_answersUnposted{0};  // m_answers' size, readable anywhere
  // The socket's send queue and buffer as last read, with BytesSent() then
  // and the checks made since. Under the send lock only (submitting thread,
  // login); a login clears it for its new socket.
  struct RoomReading {
    uint64_t queued = 0;
    uint64_t buffer = 0;  // 0: read it before the next send
    uint64_t sentThen = 0;
    uint32_t checks = 0;
  };
  RoomReading m_room;
  SubmitOutbox m_outbox;
  std::atomic<uint64_t> m_waitsBegun{0};
  static constexpr uint32_t kRoomReadEvery = 64;
  std::atomic<uint64_t> m_loginGeneration{0};

  // Stop in progress: cuts relogin pauses and logins short, silences read errors.
  std::atomic<int32_t> m_stopRequested{0};
  std::atomic<int32_t> m_loginInProgress{0};
  std::atomic<std::thread::id> m_receiveThreadId{};
  std::atomic<int> m_runResult{0};
  std::mutex m_socketMutex;  // the socket's identity: create, close, shutdown
  std::mutex m_stateMutex;   // the pause, login requests, thread end
  std::condition_variable m_stateCv;
  uint64_t m_loginAttempts = 0;  // attempts finished (under m_stateMutex)
  bool m_loginRequested = false;
  bool m_threadDone = false;

  CmppReceiver m_receiver;
};

}  // namespace relay
