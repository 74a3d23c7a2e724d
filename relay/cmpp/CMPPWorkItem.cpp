/*
 * Builds and runs the CMPP client's work items. A posting thread takes a recycled item from its
 * own thread-local ring (New) and fills it with one Fill call; the pool then passes it to
 * CWorkerCmpp::Execute, which dispatches on the type that Fill set. Every Fill first calls
 * Address, which resets the routing fields and journal id a reused item still carries. Submit and
 * delivery records live in buffers allocated on an item's first Fill of that kind and overwritten
 * on later reuse; submit answers are copied into the item's fixed array.
 */
#include "relay/cmpp/CMPPWorkItem.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/ItemRing.h"
#include "relay/cmpp/CMPPClient.h"
#include "relay/cmpp/CMPPConnection.h"

namespace relay {

// Each thread creates its ring on its first call, so an item is always taken from the ring of the
// thread that posts it.
WorkItemPtr<CMPPWorkItem> CMPPWorkItem::New() {
  // One ring per posting thread (the MT thread, each receive thread), as only
  // its own thread may take from it.
  thread_local std::shared_ptr<ItemRing<CMPPWorkItem>> ring = std::make_shared<ItemRing<CMPPWorkItem>>(kItemsKept);
  return ring->Take();
}

void CMPPWorkItem::Address(uint32_t itemType, CMPPClient* c, CMPPConnection* conn) {
  type = itemType;
  client = c;
  connection = conn;
  journalId = 0;  // a reused item may carry its last one
}

void CopySubmitRecord(SubmitRecord& to, const SubmitRecord& from) {
  auto* dst = reinterpret_cast<unsigned char*>(&to);
  const auto* src = reinterpret_cast<const unsigned char*>(&from);
  auto span = [&](size_t begin, size_t end) { std::memcpy(dst + begin, src + begin, end - begin); };
  // The copy is three spans: everything before Dest_terminal_Id plus its used bytes,
  // Dest_terminal_type through the used content bytes, then LinkID to the end; bytes lying between
  // these spans are not copied.
  constexpr size_t numbers = offsetof(SubmitRecord, Dest_terminal_Id);
  constexpr size_t content = offsetof(SubmitRecord, Msg_Content);
  // Destination numbers are counted at 32 bytes each, capped one short of the array so the
  // terminator fits. For example, DestUsr_tl 3 copies 96 bytes and writes the terminator at index
  // 96; Msg_Length 70 copies 70 content bytes and puts the 0 at index 70.
  const size_t numberBytes = std::min<size_t>(size_t{from.DestUsr_tl} * 32, sizeof from.Dest_terminal_Id - 1);
  const size_t contentBytes = std::min<size_t>(from.Msg_Length, sizeof from.Msg_Content - 1);
  span(0, numbers + numberBytes);
  to.Dest_terminal_Id[numberBytes] = '\0';
  span(offsetof(SubmitRecord, Dest_terminal_type), content + contentBytes);
  to.Msg_Content[contentBytes] = 0;
  span(offsetof(SubmitRecord, LinkID), sizeof(SubmitRecord));
}

void CMPPWorkItem::FillSubmit(CMPPClient* c, CMPPConnection* conn, const SubmitRecord& record) {
  Address(kSubmit, c, conn);
  // Unzeroed: the copy writes every byte that is read.
  if (!submit) submit = std::make_unique_for_overwrite<SubmitRecord>();
  CopySubmitRecord(*submit, record);
}

// The delivery record is copied whole, so no field of an earlier use survives.
void CMPPWorkItem::FillDeliver(uint32_t deliverType, CMPPClient* c, CMPPConnection* conn,
                               const DeliverRecord& record) {
  Address(deliverType, c, conn);
  if (!deliver) deliver = std::make_unique_for_overwrite<DeliverRecord>();
  std::memcpy(deliver.get(), &record, sizeof(DeliverRecord));
}

void CMPPWorkItem::FillSubmitResp(CMPPClient* c, CMPPConnection* conn, const SubmitAnswer* a, size_t count) {
  Address(kSubmitResp, c, conn);
  // Answers past kAnswersPerItem (32) are dropped, and answerCount bounds what Execute reads.
  answerCount = static_cast<uint32_t>(std::min(count, kAnswersPerItem));
  std::memcpy(answers, a, answerCount * sizeof(SubmitAnswer));
}

void CWorkerCmpp::Execute(WorkItem* workItem) {
  // Items that are not CMPPWorkItems are ignored.
  auto* item = dynamic_cast<CMPPWorkItem*>(workItem);
  if (item == nullptr) return;
  switch (item->type) {
    case CMPPWorkItem::kSubmit:
      if (item->connection && item->submit) {
        item->connection->Submit(*item->submit);
        item->connection->ReleaseSlot();  // reserved by the search that chose it
      }
      break;
    case CMPPWorkItem::kDeliver:
    case CMPPWorkItem::kStatusReport:
      if (item->client) {
        if (item->deliver)
          item->client->OnReceived(item->connection, *item->deliver, item->journalId,
                                   item->type == CMPPWorkItem::kStatusReport);
        // Called whenever a client is set, even if no delivery buffer was filled, so each posted
        // delivery is counted as done exactly once.
        item->client->IntakeDone();
      }
      break;
    case CMPPWorkItem::kSubmitResp:
      if (item->client)
        for (uint32_t i = 0; i < item->answerCount; ++i)
          item->client->OnSubmitResp(item->connection, item->answers[i].Msg_Id, item->answers[i].Result,
                                     item->answers[i].Sequence_Id);
      break;
    default:
      break;
  }
}

}  // namespace relay
