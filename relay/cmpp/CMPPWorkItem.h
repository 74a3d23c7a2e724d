// One unit of work of the relay's CMPP client and the worker that runs it:
// a submit to send (type 0), an MO (3), a status report (6) or a submit
// answer (8). Created by the poster, freed by the pool after it ran. Only the
// record of the item's kind is written (by its Fill) and read (by the
// worker); the others stay unwritten, so a post costs no 20 KB of zeroing.
#pragma once
#include <cstdint>

#include "common/ThreadPool.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

class CMPPClient;
class CMPPConnection;

struct CMPPWorkItem : WorkItem {
  enum : uint32_t { kSubmit = 0, kDeliver = 3, kStatusReport = 6, kSubmitResp = 8 };

  // User-provided, so that make_unique leaves the records to their Fill
  // instead of zeroing the whole item first.
  CMPPWorkItem() {}

  uint32_t type = 0xFFFFFFFFu;
  CMPPClient* client = nullptr;
  CMPPConnection* connection = nullptr;
  SubmitRecord submit;    // kSubmit
  DeliverRecord deliver;  // kDeliver, kStatusReport
  SubmitAnswer answer;    // kSubmitResp
  uint64_t journalId = 0;  // the owner's record of a received MO or report

  void FillSubmit(CMPPClient* c, CMPPConnection* conn, const SubmitRecord& record);
  void FillDeliver(uint32_t deliverType, CMPPClient* c, CMPPConnection* conn, const DeliverRecord& record);
  void FillSubmitResp(CMPPClient* c, CMPPConnection* conn, const SubmitAnswer& a);
};

class CWorkerCmpp : public IWorker {
 public:
  void Execute(WorkItem* item) override;
};

}  // namespace relay
