/*
 * Runs posted jobs on one worker thread once their delay has passed: Post files each job under its
 * due time and wakes the worker, Run sleeps until the earliest due time, and Stop clears the map
 * and joins the thread.
 */
#include "tools/testgw/DelayQueue.h"

namespace testgw {

void DelayQueue::Start() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_thread.joinable()) return;
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void DelayQueue::Post(unsigned delayMs, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stop) return;
    m_jobs.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(job));
  }
  m_wake.notify_one();
}

void DelayQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
    m_jobs.clear();
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void DelayQueue::Run() {
  std::unique_lock<std::mutex> g(m_lock);
  while (!m_stop) {
    if (m_jobs.empty()) {
      m_wake.wait(g);
      continue;
    }
    auto first = m_jobs.begin();
    if (first->first > Clock::now()) {
      m_wake.wait_until(g, first->first);
      continue;
    }
    std::function<void()> job = std::move(first->second);
    m_jobs.erase(first);
    // The job runs unlocked so that it may call Post without deadlocking; afterwards the loop
    // rechecks everything from the start.
    g.unlock();
    job();
    g.lock();
  }
}

}  // namespace testgw
