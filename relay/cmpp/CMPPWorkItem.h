// One unit of work of the relay's CMPP client and the worker that runs it:
// a submit to send (type 0), an MO (3), a status report (6) or a submit
// answer (8), or several answers read together. Taken by the poster from its
// thread's recycled items (New) and handed back by the pool after it ran.
// The item itself is small: a submit or a received record lives in a buffer
// of its own, made by the first Fill of that kind and kept with the item, so
// that answers, most of what a receive thread posts, cost no 20 KB item and
// a kept item holds only the records its producer fills. Only the record of
// the item's kind is written (by its Fill) and read (by the worker). Every
// Fill writes every field the worker reads for its kind, as a reused item
// keeps what its last use wrote.
#pragma once
#include <cstdint>
#include <memory>

#include "common/ThreadPool.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

class CMPPClient;
class CMPPConnection;

// Copies what a submit record holds: every field, the destination numbers
// and the content with a terminator after each, but not the unused rest of
// its 3 KB and 8 KB arrays, which nothing reads.
void CopySubmitRecord(SubmitRecord& to, const SubmitRecord& from);

struct CMPPWorkItem : WorkItem {
  enum : uint32_t { kSubmit = 0, kDeliver = 3, kStatusReport = 6, kSubmitResp = 8 };

  // User-provided, so that make_unique leaves the answers to their Fill
  // instead of zeroing them first.
  CMPPWorkItem() {}

  uint32_t type = 0xFFFFFFFFu;
  CMPPClient* client = nullptr;
  CMPPConnection* connection = nullptr;
  std::unique_ptr<SubmitRecord> submit;    // kSubmit
  std::unique_ptr<DeliverRecord> deliver;  // kDeliver, kStatusReport
  // kSubmitResp: the answers one read of the link brought, in their order.
  static constexpr size_t kAnswersPerItem = 32;
  // Items each posting thread keeps: more than a receive thread has in the
  // pool at four busy links, so that its answers take no heap item.
  static constexpr size_t kItemsKept = 128;
  SubmitAnswer answers[kAnswersPerItem];
  uint32_t answerCount = 0;
  uint64_t journalId = 0;  // the owner's record of a received MO or report

  // A free item of the calling thread's ring (a heap one past kItemsKept in use).
  static WorkItemPtr<CMPPWorkItem> New();

  void FillSubmit(CMPPClient* c, CMPPConnection* conn, const SubmitRecord& record);
  void FillDeliver(uint32_t deliverType, CMPPClient* c, CMPPConnection* conn, const DeliverRecord& record);
  // At most kAnswersPerItem of them.
  void FillSubmitResp(CMPPClient* c, CMPPConnection* conn, const SubmitAnswer* a, size_t count);

 private:
  // What every Fill writes besides its record.
  void Address(uint32_t itemType, CMPPClient* c, CMPPConnection* conn);
};

class CWorkerCmpp : public IWorker {
 public:
  void Execute(WorkItem* item) override;
};

}  // namespace relay
