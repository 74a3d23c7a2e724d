// A reader's pool tasks, recycled: the reader takes a free one, fills it and
// posts it, and the pool hands it back once it ran or was dropped, so a busy
// link allocates no task per PDU.
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "WorkerCmpp.h"

namespace gwlink {

// Owned through shared_ptr by its reader and by each of its tasks in use, so a
// task the pool still holds after its reader ended keeps the ring alive.
// Only the reader calls Take; it alone grows `slots_` and marks a task in use.
// Any thread gives a task back (Finished), which touches that task alone.
class TaskRing : public std::enable_shared_from_this<TaskRing> {
 public:
  // Tasks kept for reuse; past this many in use at once a task is a heap one.
  static constexpr size_t kMaxSlots = 128;
  using TaskPtr = WorkItemPtr<CmppTask>;

  TaskPtr Take();

 private:
  struct Slot : CmppTask {
    std::atomic<bool> inUse{false};
    std::shared_ptr<TaskRing> keep;  // set while in use
    void Finished() override;
  };

  std::vector<std::unique_ptr<Slot>> slots_;
  size_t cursor_ = 0;
};

}  // namespace gwlink
