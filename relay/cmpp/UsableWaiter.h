// UsableWaiter: lets Submit's wait for a free connection end as soon as a
// connection may have become usable, instead of sleeping out its retry.
//
// A generation count, raised by Notify from whatever thread makes a
// connection usable (a worker whose send ended, the receive thread with an
// answer, a login); a waiter takes the count before its search and sleeps
// only while it is unchanged. Notify costs one atomic increment and, only
// while someone waits, a lock and a wake-up. All members are guarded by
// `m_` except the two atomics, which are read and written anywhere.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace relay {

class UsableWaiter {
 public:
  // Taken before the search whose failure the wait follows.
  uint64_t Generation() const { return generation_.load(); }

  // Until a Notify after `seen`, or until `limit` ran out.
  void WaitAfter(uint64_t seen, std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> g(m_);
    waiters_.fetch_add(1);  // seen by a Notify that raises the count after the check below
    cv_.wait_for(g, limit, [&] { return generation_.load() != seen; });
    waiters_.fetch_sub(1);
  }

  // Threads in WaitAfter now: a test sees that a Submit waits.
  uint32_t Waiters() const { return waiters_.load(); }

  void Notify() {
    generation_.fetch_add(1);
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> g(m_); }  // a waiter between its check and its sleep gets the wake-up
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace relay
