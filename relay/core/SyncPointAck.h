// A signal that the signalling thread holds until the waiting thread has
// acknowledged it: the stop hands over to the main thread this way.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace relay {

class SyncPointAck {
 public:
  // Signals and blocks until Acknowledge has been called.
  void Signal() {
    std::unique_lock<std::mutex> g(m_);
    signalled_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return acknowledged_; });
  }
  // True when signalled within the time.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return signalled_; });
  }
  void Acknowledge() {
    std::lock_guard<std::mutex> g(m_);
    acknowledged_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool acknowledged_ = false;
};

}  // namespace relay
