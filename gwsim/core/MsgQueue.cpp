/*
 * Hands texts from any thread to a consumer through a bounded deque under one mutex and a
 * condition variable. SignalStop ends blocking Pops, and TryPop and Close then deal with what is
 * left.
 */
#include "gwsim/core/MsgQueue.h"

namespace gwsim {

bool CMsgQueue::Push(std::string text) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A full queue drops the text and returns false.
    if (m_texts.size() >= kMaxWaiting) return false;
    m_texts.push_back(std::move(text));
  }
  // The notify comes after the lock is released, so the woken consumer does not block on it.
  m_ready.notify_one();
  return true;
}

bool CMsgQueue::Pop(std::string& text) {
  std::unique_lock<std::mutex> g(m_lock);
  m_ready.wait(g, [this] { return m_stop || !m_texts.empty(); });
  // Once stopped, Pop returns false even while texts wait. Those texts are left for TryPop.
  if (m_stop) return false;
  text = std::move(m_texts.front());
  m_texts.pop_front();
  return true;
}

bool CMsgQueue::TryPop(std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_texts.empty()) return false;
  text = std::move(m_texts.front());
  m_texts.pop_front();
  return true;
}

void CMsgQueue::SignalStop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  // Wakes every waiting Pop, not only one.
  m_ready.notify_all();
}

void CMsgQueue::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  m_texts.clear();
}

size_t CMsgQueue::Waiting() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_texts.size();
}

}  // namespace gwsim
