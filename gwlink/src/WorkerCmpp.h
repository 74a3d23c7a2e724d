// The library's pool task and worker: a received PDU travels as a CmppTask to
// a pool thread, where CWorkerCmpp hands it to its owner's message callback.
#pragma once
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "common/ItemRing.h"
#include "common/Pages.h"
#include "common/ThreadPool.h"
#include "gwlink/CmppClient.h"
#include "gwlink/CmppDefs.h"
#include "gwlink/CmppServer.h"

namespace gwlink {

// Holds only the records of its kind: a server task one PDU, a client task
// the PDUs that one read of its link brought (at most kClientBatch), which
// its worker hands to the callback one by one in arrival order.
struct CmppTask : public WorkItem {
  static constexpr uint32_t kClientMessage = 0;
  static constexpr uint32_t kServerMessage = 1;
  using ClientRecords = std::vector<cmpp_smgtosp>;

  uint32_t kind = kClientMessage;
  CCmppClient* client = nullptr;
  CCmppServer* server = nullptr;
  std::variant<std::monostate, ClientRecords, cmpp_sptosmg> message;
  // The owner's callback as it was at the post: the worker calls it without
  // reaching into the owner, which a worker that outlives the pool's stop
  // (exit code 99) may no longer find alive.
  SmgMessageCallback clientCallback = nullptr;
  SpMessageCallback serverCallback = nullptr;

  // An empty batch addressed to the owner, for its reader to decode into;
  // a reused task keeps its records' storage.
  ClientRecords& EmptyClientBatch(CCmppClient* owner);
  // A zeroed server record for the reader to decode into; AddressTo then
  // names the owner and its callback.
  cmpp_sptosmg& EmptyServerRecord() { return message.emplace<cmpp_sptosmg>(); }
  void AddressTo(CCmppServer* owner);
  // The PDUs this task carries to the callback.
  size_t Messages() const;

  // A task is a few KB that a reader takes in a burst: in pages of its own,
  // it goes back to the system when the reader's ring shrinks.
  static void* operator new(size_t bytes) { return TakePages(bytes); }
  static void operator delete(void* p, size_t bytes) { GivePages(p, bytes); }
};

// A reader's recycled tasks: no heap task per received PDU.
using TaskRing = ItemRing<CmppTask>;
// The server's tasks per SP link (about 230 KB), the client's per link (at
// most about 1 MB with every batch full). A reader takes no heap task: with
// all of them waiting for the pool it stops reading, so TCP flow control
// holds the peer until the message callback catches up.
inline constexpr size_t kServerTasksPerLink = 64;
inline constexpr size_t kClientTasksPerLink = 64;
// PDUs of one read in one client task: one hand-off to the pool serves them.
inline constexpr size_t kClientBatch = 32;
// A reader that has found nothing to read for kIdleAfter keeps only this many
// tasks: the memory a burst took goes back within seconds.
inline constexpr size_t kServerTasksKeptIdle = 4;
inline constexpr auto kIdleAfter = std::chrono::milliseconds(1000);

// Hands the free pages of every heap back to the system.
void GiveMemoryBack();

// Frees a reader's ring when its last task is back, and hands the pages of
// the freed tasks back to the system: a burst leaves no resident peak.
struct ReleaseRing {
  void operator()(TaskRing* ring) const;
};

class CWorkerCmpp : public IWorker {
 public:
  void Execute(WorkItem* item) override;
  // The owners' message callbacks (the worker is their friend).
  static SmgMessageCallback CallbackOf(const CCmppClient* owner) { return owner ? owner->m_pfnMessage : nullptr; }
  static SpMessageCallback CallbackOf(const CCmppServer* owner) { return owner ? owner->m_pfnMessage : nullptr; }
};

// The pool bounds of every client and server start: 2n + 2 and 2n + 10 workers.
unsigned PoolMinimum();
unsigned PoolMaximum();

}  // namespace gwlink
