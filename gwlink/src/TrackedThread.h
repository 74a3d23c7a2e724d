// Detached threads that their owner can still wait for: each thread reports
// its end through state it shares with the tracker, so an owner may wait with
// a deadline (as a thread handle allows) and, before it is destroyed, for all
// of them, without any thread touching the owner after it has ended.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace gwlink::detail {

class ThreadEnd {
 public:
  void Finish() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when the thread ended within the time.
  bool WaitFor(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, ms, [&] { return done_; });
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

class ThreadTracker {
 public:
  // Runs fn on a new detached thread. The returned end marker is null when the
  // platform refused a thread (the error code in `error`).
  std::shared_ptr<ThreadEnd> Start(std::function<void()> fn, int* error = nullptr) {
    auto end = std::make_shared<ThreadEnd>();
    auto shared = shared_;
    {
      std::lock_guard<std::mutex> g(shared->m);
      ++shared->running;
    }
    try {
      std::thread([shared, end, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        end->Finish();
        {
          std::lock_guard<std::mutex> g(shared->m);
          --shared->running;
        }
        shared->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> g(shared->m);
        --shared->running;
      }
      if (error) *error = e.code().value();
      return nullptr;
    }
    return end;
  }

  // Waits until every thread started here has ended.
  void WaitAll() {
    std::unique_lock<std::mutex> g(shared_->m);
    shared_->cv.wait(g, [&] { return shared_->running == 0; });
  }

  int Running() {
    std::lock_guard<std::mutex> g(shared_->m);
    return shared_->running;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace gwlink::detail
