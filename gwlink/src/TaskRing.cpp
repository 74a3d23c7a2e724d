#include "TaskRing.h"

namespace gwlink {

TaskRing::TaskPtr TaskRing::Take() {
  const size_t n = slots_.size();
  // Tasks come back mostly in the order they went out: the one after the last
  // taken is usually free.
  for (size_t i = 0; i < n; ++i) {
    size_t k = (cursor_ + i) % n;
    Slot& s = *slots_[k];
    if (s.inUse.load(std::memory_order_acquire)) continue;
    s.inUse.store(true, std::memory_order_relaxed);
    s.keep = shared_from_this();
    cursor_ = k + 1;
    return TaskPtr(&s);
  }
  if (n < kMaxSlots) {
    slots_.push_back(std::make_unique<Slot>());
    Slot& s = *slots_.back();
    s.inUse.store(true, std::memory_order_relaxed);
    s.keep = shared_from_this();
    cursor_ = slots_.size();
    return TaskPtr(&s);
  }
  return TaskPtr(std::make_unique<CmppTask>().release());  // freed by its Finished
}

void TaskRing::Slot::Finished() {
  // The ring may go with the last task: nothing of this one is touched after.
  std::shared_ptr<TaskRing> ring = std::move(keep);
  inUse.store(false, std::memory_order_release);
}

}  // namespace gwlink
