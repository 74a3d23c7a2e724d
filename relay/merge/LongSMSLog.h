// The long-MO store and its merger: parts of a concatenated MO wait in the
// store until every part of the message has arrived, then their texts are
// joined in part order into one MO for the client; a merger thread hands on
// alone, once a second, every part that has waited five minutes.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/MySync.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

// Who receives complete MOs: a joined message with its number of parts, or
// an expired part alone (header bytes included) with its announced count,
// with the journal records of the parts it stands for (0 for none), which
// stay open until it is stored.
class ILongMOSink {
 public:
  virtual ~ILongMOSink() = default;
  virtual void ProcessMO(const DeliverRecord& record, int parts, std::span<const uint64_t> journalIds) = 0;
  // A part received again while its first copy waits: only the copy goes on.
  virtual void PartDropped(uint64_t journalId) { (void)journalId; }
};

// The service's options for the store: whether expired parts go on alone,
// read at each expiry, and how many parts it may hold, read at each store.
class ILongMOOptions {
 public:
  static constexpr uint32_t kDefaultMaxParts = 10000;
  virtual ~ILongMOOptions() = default;
  virtual bool DeliverExpiredPartsAlone() const = 0;
  virtual uint32_t LongMOMaxParts() const { return kDefaultMaxParts; }
};

#pragma pack(push, 1)
struct LongSMSPart {
  uint32_t kind;        // 0: 8-bit reference (05 00 03), 1: 16-bit (06 08 04)
  uint32_t reference;
  uint32_t count;
  uint32_t number;
  uint8_t text[160];    // the content after the header
  uint32_t textLength;  // at most what the record kept after the header
  DeliverRecord record;  // as received, header bytes included
  uint64_t journalId;    // its journal record, open while it waits (0: none)
};
#pragma pack(pop)

// Parses the user-data header of `record` by its first content byte; false
// when the content is no part of a concatenated message.
bool ParseLongSMSPart(const DeliverRecord& record, LongSMSPart* part);

class CLongSMSLog {
 public:
  static constexpr uint32_t kExpiryMs = 300000;
  // Joined texts stop here, leaving Msg_Content a terminating zero.
  static constexpr uint32_t kMaxJoined = sizeof(DeliverRecord::Msg_Content) - 1;

  // options may be null: expired parts are then always handed on.
  CLongSMSLog(ILongMOSink* client, const ILongMOOptions* options);
  virtual ~CLongSMSLog();
  CLongSMSLog(const CLongSMSLog&) = delete;
  CLongSMSLog& operator=(const CLongSMSLog&) = delete;

  // Keeps the part or completes its message. False (nothing done) when the
  // record is no part: the caller then handles it as a whole MO. When the
  // store is full, its oldest part is handed on alone first, as at expiry.
  // The part's journal record goes with it to the sink.
  bool Add(const DeliverRecord& record, uint64_t journalId = 0);
  // A waiting part as it was received, for a store that takes over.
  struct Waiting {
    DeliverRecord record;
    uint64_t journalId;
  };
  // Takes every waiting part out, in arrival order, handing nothing on.
  std::vector<Waiting> TakeParts();
  // Hands on alone every part that has waited the expiry time.
  void expire();

  size_t StoredParts();
  // Tests: the tick source (platform::GetTickCount) and the expiry time.
  void SetClock(std::function<uint32_t()> clock) { m_clock = std::move(clock); }
  void SetExpiryMs(uint32_t ms) { m_expiryMs = ms; }

 private:
  using PartList = std::list<std::unique_ptr<LongSMSPart>>;
  // A message: its reference and its sender, the sender without regard to case.
  using MessageKey = std::pair<uint32_t, std::string>;
  struct KeyHash {
    size_t operator()(const MessageKey& k) const;
  };

  static MessageKey KeyOf(const LongSMSPart& part);
  // Under the store lock: joins when the stored parts and the new one cover
  // every number 1 ... count (removing them), else stores the new part,
  // moving the oldest stored part to `evicted` when the store is full.
  // `done` receives the journal records of every part the join took (or of
  // the new part, when it is a copy of a waiting one and dropped).
  bool JoinOrStore(std::unique_ptr<LongSMSPart>& part, DeliverRecord* joined, std::unique_ptr<LongSMSPart>* evicted,
                   std::vector<uint64_t>* done);
  // Under the store lock: appends to the list and the index.
  void Store(std::unique_ptr<LongSMSPart> part);
  // Under the store lock: takes the part out of the list and the index.
  std::unique_ptr<LongSMSPart> Take(PartList::iterator it);
  // The part as it goes on alone (at expiry or when pushed out).
  void HandOnAlone(LongSMSPart& part);

  ILongMOSink* const m_client;
  // Arrival order (the front is the oldest), and each message's parts in
  // arrival order; both guarded by the store lock.
  PartList m_parts;
  std::unordered_map<MessageKey, std::vector<PartList::iterator>, KeyHash> m_index;
  MyCriticalSection m_lock;
  const ILongMOOptions* const m_options;
  std::function<uint32_t()> m_clock;
  std::atomic<uint32_t> m_expiryMs{kExpiryMs};
};

class LongSMSMerger {
 public:
  LongSMSMerger(ILongMOSink* client, CLongSMSLog* store);
  virtual ~LongSMSMerger();  // clears the running flag

  // While running: expire, give the heap's freed pages back after a burst,
  // then wait a second (Stop ends the wait early).
  void Run();
  void Stop();
  bool IsRunning() const { return m_running.load() != 0; }
  void SetIntervalMs(uint32_t ms) { m_intervalMs = ms; }

 private:
  std::atomic<int32_t> m_running{1};
  ILongMOSink* const m_client;
  CLongSMSLog* const m_store;
  std::atomic<uint32_t> m_intervalMs{1000};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// The merger's thread: runs the merger and deletes it when Run returns. The
// handle stops and waits for it; it outlives the merger safely.
class LongSMSMergerThread {
 public:
  explicit LongSMSMergerThread(std::unique_ptr<LongSMSMerger> merger);
  ~LongSMSMergerThread();  // Stop, then wait
  LongSMSMergerThread(const LongSMSMergerThread&) = delete;
  LongSMSMergerThread& operator=(const LongSMSMergerThread&) = delete;

  void Stop();
  void Join();

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace relay
