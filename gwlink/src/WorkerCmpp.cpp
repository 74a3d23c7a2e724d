#include "WorkerCmpp.h"

#include <malloc.h>

#include <memory>

#include "gwlink/CmppClient.h"
#include "gwlink/CmppServer.h"
#include "platform/tick.h"

namespace gwlink {

void CmppTask::FillClientMessage(CCmppClient* owner, const cmpp_smgtosp& msg) {
  kind = kClientMessage;
  client = owner;
  clientCallback = CWorkerCmpp::CallbackOf(owner);
  message = msg;
}

void CmppTask::AddressTo(CCmppServer* owner) {
  kind = kServerMessage;
  server = owner;
  serverCallback = CWorkerCmpp::CallbackOf(owner);
}

void CWorkerCmpp::Execute(WorkItem* item) {
  auto* task = static_cast<CmppTask*>(item);
  if (task->kind == CmppTask::kClientMessage) {
    auto* msg = std::get_if<cmpp_smgtosp>(&task->message);
    if (task->clientCallback && msg) task->clientCallback(*msg);
  } else {
    auto* msg = std::get_if<cmpp_sptosmg>(&task->message);
    if (task->serverCallback && msg) task->serverCallback(*msg);
  }
}

void ReleaseRing::operator()(TaskRing* ring) const {
  std::unique_ptr<TaskRing>{ring}.reset();
// Under a sanitizer the allocator is the sanitizer's: glibc's trim would walk
// arenas that were never set up and crash at a thread's exit.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

unsigned PoolMinimum() { return 2 * platform::NumberOfProcessors() + 2; }
unsigned PoolMaximum() { return 2 * platform::NumberOfProcessors() + 10; }

}  // namespace gwlink
