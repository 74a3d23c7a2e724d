// SubmitWindow: the submits of one gateway connection that are in flight,
// by which the owner's search and the heartbeat judge the link.
//
// Who touches it when:
//  - reserved: the owner's search reserves a slot (under its list lock) for
//    each submit it hands to the pool or queues on this link; the worker
//    gives it back once its Submit has returned, the writer of a queued one
//    once its hooks have run, sent or not.
//  - sending (the busy flag: sending > 0): the worker that sends begins it
//    before it takes the send lock and ends it once the write has ended.
//    Queued submits never wait for the lock, so their writes leave it alone.
//  - unanswered: the Sequence_Ids written on the current login and not yet
//    answered. The writing thread adds one under the send lock before the
//    write (so its answer can never come first) and takes it back when the
//    write fails; the receive thread removes it when its answer comes; a new
//    login (under the send lock) drops them all, as their answers never come.
// Only an answer that matches a submit of the current login counts, so the
// figure never goes below 0 and repeated answers cannot widen the window.
// Every change that frees room ends in RoomFreed(), the one place where
// room appears: it wakes a Submit that waits for a usable connection. The
// waiter is set once, before the connection starts.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "relay/cmpp/UsableWaiter.h"

namespace relay {

class SubmitWindow {
 public:
  void Reserve() { reserved_.fetch_add(1); }
  void Unreserve();
  void BeginSend() { sending_.fetch_add(1); }
  void EndSend();
  void Writing(uint32_t sequenceId);
  void NotWritten(uint32_t sequenceId);
  // True when the answer matches a submit written on this login; it is no
  // longer unanswered then.
  bool Answered(uint32_t sequenceId);
  void NewLogin();
  // The login is complete: the link is usable again.
  void LoggedIn() { RoomFreed(); }
  void SetRoomWaiter(UsableWaiter* waiter) { waiter_ = waiter; }

  int Unanswered() const { return unanswered_.load(); }
  int Reserved() const { return reserved_.load(); }
  bool Busy() const { return sending_.load() > 0; }

 private:
  bool Remove(uint32_t sequenceId);
  void RoomFreed() {
    if (waiter_) waiter_->Notify();
  }

  std::mutex mu_;                   // guards written_
  std::vector<uint32_t> written_;   // at most the window + 1: a scan is cheapest
  std::atomic<int32_t> unanswered_{0};  // written_.size(), readable without mu_
  std::atomic<int32_t> reserved_{0};
  std::atomic<int32_t> sending_{0};
  UsableWaiter* waiter_ = nullptr;
};

}  // namespace relay
