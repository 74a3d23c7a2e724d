/*
 * Keeps one link's window counts. reserved_ and sending_ are lock-free counters that never go
 * below 0. written_ lists the Sequence_Ids under mu_, and unanswered_ copies its size. Each change
 * that can free room then notifies the waiter.
 */
#include "relay/cmpp/SubmitWindow.h"

#include <algorithm>

namespace relay {
namespace {

// Down by one, never below 0.
void Decrement(std::atomic<int32_t>& n) {
  // A failed compare_exchange reloads v. If two threads both see 1, one stores 0 and the other
  // sees 0 and stops.
  int32_t v = n.load();
  while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
  }
}

}  // namespace

void SubmitWindow::Unreserve() {
  Decrement(reserved_);
  RoomFreed();
}

void SubmitWindow::EndSend() {
  Decrement(sending_);
  RoomFreed();
}

void SubmitWindow::Writing(uint32_t sequenceId) {
  std::lock_guard<std::mutex> g(mu_);
  written_.push_back(sequenceId);
  unanswered_.store(static_cast<int32_t>(written_.size()));
}

bool SubmitWindow::Remove(uint32_t sequenceId) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find(written_.begin(), written_.end(), sequenceId);
    // An unknown or repeated Sequence_Id changes nothing and wakes no one.
    if (it == written_.end()) return false;
    written_.erase(it);
    unanswered_.store(static_cast<int32_t>(written_.size()));
  }
  // The waiter is notified after mu_ is released.
  RoomFreed();
  return true;
}

// Whether the id was found does not matter here.
void SubmitWindow::NotWritten(uint32_t sequenceId) { Remove(sequenceId); }

bool SubmitWindow::Answered(uint32_t sequenceId) { return Remove(sequenceId); }

void SubmitWindow::NewLogin() {
  {
    std::lock_guard<std::mutex> g(mu_);
    written_.clear();
    unanswered_.store(0);
  }
  RoomFreed();
}

}  // namespace relay
