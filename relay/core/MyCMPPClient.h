// MyCMPPClient: the relay service's own CMPP client. It starts the gateway
// connections from the settings, keeps the pending-submit list that matches
// each answer to its database row, records answers, failed sends, MOs and
// status reports through the database layer, forwards MOs by route and
// counts every step in the status block.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <mutex>
#include <span>
#include <vector>

#include "common/MySync.h"
#include "relay/cmpp/CMPPClient.h"
#include "relay/core/PendingSubmits.h"
#include "relay/db/StoreCall.h"
#include "relay/core/RelayContext.h"
#include "relay/core/SplitRows.h"
#include "relay/merge/LongSMSLog.h"
#include "relay/settings/RelaySettings.h"

namespace relay {

class MyCMPPClient : public CMPPClient, public ILongMOSink {
 public:
  static constexpr uint32_t kMaxMOText = 2000;
  static constexpr int kAddDeliverTries = 3;
  // Outcome of a submit that went out but whose answer can never come: the
  // login it was sent on was replaced, or the client was released first.
  static constexpr uint32_t kErrAnswerLost = 16007;
  // Outcome of a row handed to the client that the process ended before it
  // was written: it never reached the gateway and may be sent again.
  static constexpr uint32_t kErrNeverSent = 16008;
  // Outcome of a split row whose segments before one went out and that
  // segment and the rest did not: no connection took it within the wait, or
  // the client was released first. The text is not whole on the handset.
  static constexpr uint32_t kErrPartlySent = 16009;
  // Tries of each call that records a submit outcome or a status report.
  static constexpr int kRecordTries = 2;

  explicit MyCMPPClient(RelayContext* service);
  ~MyCMPPClient() override;

  // 1 when every configured connection came up, else 0.
  int Initialise(const RelaySettings& settings);
  // One more attempt after a failed Initialise: opens only the links it has
  // not brought up, without its failure lines (the caller reports the retry),
  // and finishes the start as Initialise does once all are up. 1 then, else 0.
  int RetryStart(const RelaySettings& settings);
  void Release() override;
  // What is still unanswered once the pool has run everything: 16007.
  void OnReleaseDrained() override;
  void LogWrite(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  void OnConnected(CMPPConnection* connection) override;
  void OnConnectionClosed(CMPPConnection* connection) override;
  int OnSubmit(CMPPConnection* connection, const SubmitRecord& record) override;
  void OnSubmitOK(CMPPConnection* connection, const SubmitRecord& record) override;
  void OnSubmitFail(CMPPConnection* connection, const SubmitRecord& record) override;
  void OnSubmitResp(CMPPConnection* connection, const uint8_t msgId[8], uint32_t result,
                    uint32_t sequenceId) override;
  void OnSubmitRespRead(CMPPConnection* connection, uint32_t sequenceId) override;
  void OnSegmentsNotSent(const SubmitRecord& first, int result) override;
  void OnDeliver(CMPPConnection* connection, const DeliverRecord& record) override;
  void OnStatusReport(CMPPConnection* connection, const DeliverRecord& record) override;
  // Journals a received MO or report before it is acknowledged.
  uint64_t OnDeliverRead(CMPPConnection* connection, const DeliverRecord& record) override;
  size_t WaitingElsewhere() override;
  void OnReceived(CMPPConnection* connection, const DeliverRecord& record, uint64_t journalId, bool report) override;

  // One complete MO: a single message, a joined one, or an expired part;
  // the parts' journal records close once it is stored.
  void ProcessMO(const DeliverRecord& record, int parts, std::span<const uint64_t> journalIds) override;
  void PartDropped(uint64_t journalId) override;

  // Before the first poll of the process: stores what the previous run left
  // in the journal (MOs, reports, outcomes; submits never answered as 16007,
  // rows handed over but never sent as 16008) and logs a summary line.
  void ReplayJournal();

  bool AllUp() const { return m_allUp.load() != 0; }
  size_t PendingCount();
  // Split rows with segments still to settle.
  size_t SplitPending() { return m_split.Size(); }
  // Tests shorten the pause between AddDeliver tries (500 ms).
  void SetAddDeliverPause(uint32_t ms) { m_addDeliverPauseMs = ms; }

  // The concatenated-MO part test of an MO's first content bytes.
  static bool IsLongPart(const DeliverRecord& record);

 private:
  void StopMerger();
  void Count(uint32_t offset);
  void HandleDeliver(const DeliverRecord& record, uint64_t journalId);
  void HandleReport(const DeliverRecord& record, uint64_t journalId);
  // Stores one MO; `journalId` and `alsoClose` close once it is stored.
  void StoreMO(const DeliverRecord& record, int parts, uint64_t journalId, std::vector<uint64_t> alsoClose = {});
  // Tries `call` up to `tries` times; what still fails, refused or not,
  // waits in the store queue (and its journal record stays open) instead of
  // being given up. `alsoClose`: journal records that close with it (the
  // other parts of a joined MO).
  void Keep(uint64_t journalId, int tries, uint32_t pauseMs, const StoreCall& call,
            const char* retryLine = nullptr, std::vector<uint64_t> alsoClose = {});
  // Journals and stores one submit outcome; the submit's own record closes.
  void RecordOutcome(uint64_t sentJournalId, uint32_t submitId, const std::string& msgId, uint32_t result);
  // A segment's end: the row's outcome is recorded once every segment has one.
  void Settled(const PendingSubmits::Entry& segment, const std::string& msgId, uint32_t result,
               bool written = true);
  // A segment of a split row that is not to go out: counted as never sent.
  void NotSent(uint32_t submitId, uint32_t total, uint32_t number);
  void Record(const SplitRows::Outcome& outcome);
  // Hands the parts carried over from the journal or the last start to the store.
  void RestoreParts(CLongSMSLog& store);
  // Stores an outcome already journaled under journalId.
  void StoreOutcome(uint64_t journalId, uint32_t submitId, const std::string& msgId, uint32_t result);
  // Sleeps `ms` between start-up attempts; false, at once, when the service stops.
  bool PauseUnlessStopping(uint32_t ms);

  // Records the outcome of submits whose answers can no longer come.
  void RecordLost(const std::list<PendingSubmits::Entry>& lost);

  PendingSubmits m_pending;
  SplitRows m_split{kErrAnswerLost};
  // Long-MO parts whose journal records are open and that wait for the next
  // store: what ReplayJournal found and what Release took from the store.
  // Touched only by the initialising and releasing thread (ReplayJournal,
  // Initialise, Release), which never run at once.
  std::vector<CLongSMSLog::Waiting> m_carried;
  RelayContext* const m_service;
  // Links of each kind (index: CMPPConnection kind) the last Initialise and
  // its retries opened; each stays and logs in again by itself once opened.
  // Touched only by Initialise, RetryStart and Release, which the service
  // runs one at a time under its initialisation lock.
  int m_opened[3] = {0, 0, 0};
  bool m_retrying = false;
  std::atomic<uint32_t> m_mtUp{0}, m_moUp{0}, m_mtAndMoUp{0};
  std::atomic<uint32_t> m_allUp{0};
  // The long-MO store: replaced by Initialise and dropped by Release while
  // pool workers may be inside Add. The pointer is read and replaced under
  // m_storeMutex only; a worker holds its own reference for the whole Add,
  // so a store lives until the last worker that reached it has returned.
  std::shared_ptr<CLongSMSLog> Store();
  void ReplaceStore(std::shared_ptr<CLongSMSLog> store);
  std::mutex m_storeMutex;
  std::shared_ptr<CLongSMSLog> m_store;
  std::unique_ptr<LongSMSMergerThread> m_merger;
  std::atomic<uint32_t> m_addDeliverPauseMs{500};
};

}  // namespace relay
