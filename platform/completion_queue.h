// A completion-port-like FIFO: many posters, many takers, a blocking take with
// an optional time-out, and Close that wakes every waiter and hands back what
// was still queued.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace platform {

enum class TakeResult { Ok, Timeout, Closed };

template <typename Packet>
class CompletionQueue {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // False once the queue is closed: the packet was not taken.
  bool Post(const Packet& p) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_) return false;
      q_.push_back(p);
    }
    cv_.notify_one();
    return true;
  }

  TakeResult Take(Packet& out, uint32_t timeoutMs = kInfinite) {
    std::unique_lock<std::mutex> g(m_);
    auto ready = [&] { return closed_ || !q_.empty(); };
    ++takers_;
    bool woken = true;
    if (timeoutMs == kInfinite) {
      cv_.wait(g, ready);
    } else {
      woken = cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    }
    --takers_;
    if (!woken) return TakeResult::Timeout;
    if (closed_) return TakeResult::Closed;
    out = q_.front();
    q_.pop_front();
    return TakeResult::Ok;
  }

  // Closes the queue; returns the packets nobody took.
  std::vector<Packet> Close() {
    std::vector<Packet> left;
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
      left.assign(q_.begin(), q_.end());
      q_.clear();
    }
    cv_.notify_all();
    return left;
  }

  // True when a queued packet satisfies `pred`.
  template <typename Pred>
  bool Any(Pred pred) const {
    std::lock_guard<std::mutex> g(m_);
    for (const Packet& p : q_)
      if (pred(p)) return true;
    return false;
  }

  bool Closed() const {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }

  // Takers inside Take now: each is waiting on the queue unless it holds the
  // lock this reads under. Lets a test close the queue on takers known to wait.
  int Takers() const {
    std::lock_guard<std::mutex> g(m_);
    return takers_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Packet> q_;
  bool closed_ = false;
  int takers_ = 0;
};

}  // namespace platform
