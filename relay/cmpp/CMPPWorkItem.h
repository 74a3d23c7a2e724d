// One unit of work of the relay's CMPP client and the worker that runs it:
// a submit to send (type 0), an MO (3), a status report (6) or a submit
// answer (8). Created by the poster, freed by the pool after it ran.
#pragma once
#include <cstdint>

#include "common/ThreadPool.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

class CMPPClient;
class CMPPConnection;

struct CMPPWorkItem : WorkItem {
  enum : uint32_t { kSubmit = 0, kDeliver = 3, kStatusReport = 6, kSubmitResp = 8 };

  uint32_t type = 0xFFFFFFFFu;
  CMPPClient* client = nullptr;
  CMPPConnection* connection = nullptr;
  SubmitRecord submit{};
  DeliverRecord deliver{};
  SubmitAnswer answer{};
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
