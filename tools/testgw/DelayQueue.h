// A single thread that runs jobs once their delay has passed, in due order.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace testgw {

class DelayQueue {
 public:
  DelayQueue() = default;
  ~DelayQueue() { Stop(); }
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  void Start();
  void Post(unsigned delayMs, std::function<void()> job);
  // Ends the thread; jobs not yet due are dropped.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::multimap<Clock::time_point, std::function<void()>> m_jobs;  // equal times keep their order
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace testgw
