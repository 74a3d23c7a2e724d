#include "WorkerCmpp.h"

#include <malloc.h>

#include <memory>

#include "gwlink/CmppClient.h"
#include "gwlink/CmppServer.h"
#include "platform/tick.h"

namespace gwlink {

CmppTask::ClientRecords& CmppTask::EmptyClientBatch(CCmppClient* owner) {
  kind = kClientMessage;
  client = owner;
  clientCallback = CWorkerCmpp::CallbackOf(owner);
  auto* records = std::get_if<ClientRecords>(&message);
  if (!records) {
    records = &message.emplace<ClientRecords>();
    records->reserve(kClientBatch);
  }
  records->clear();
  return *records;
}

size_t CmppTask::Messages() const {
  if (const auto* records = std::get_if<ClientRecords>(&message)) return records->size();
  return std::holds_alternative<cmpp_sptosmg>(message) ? 1 : 0;
}

void CmppTask::AddressTo(CCmppServer* owner) {
  kind = kServerMessage;
  server = owner;
  serverCallback = CWorkerCmpp::CallbackOf(owner);
}

void CWorkerCmpp::Execute(WorkItem* item) {
  auto* task = static_cast<CmppTask*>(item);
  if (task->kind == CmppTask::kClientMessage) {
    auto* records = std::get_if<CmppTask::ClientRecords>(&task->message);
    if (!task->clientCallback || !records) return;
    for (const cmpp_smgtosp& msg : *records) {
      try {
        task->clientCallback(msg);
      } catch (...) {
        // One failing call must not cost the rest of the batch its delivery.
      }
    }
  } else {
    auto* msg = std::get_if<cmpp_sptosmg>(&task->message);
    if (task->serverCallback && msg) task->serverCallback(*msg);
  }
}

void ReleaseRing::operator()(TaskRing* ring) const {
  std::unique_ptr<TaskRing>{ring}.reset();
  GiveMemoryBack();
}

void GiveMemoryBack() {
// Under a sanitizer the allocator is the sanitizer's: glibc's trim would walk
// arenas that were never set up and crash at a thread's exit.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

unsigned PoolMinimum() { return 2 * platform::NumberOfProcessors() + 2; }
unsigned PoolMaximum() { return 2 * platform::NumberOfProcessors() + 10; }

}  // namespace gwlink
