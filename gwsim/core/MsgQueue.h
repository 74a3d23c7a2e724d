// CMsgQueue: the display queue. Any thread pushes texts; the display thread
// takes them oldest first and ends when the stop signal comes.
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace gwsim {

class CMsgQueue {
 public:
  static constexpr size_t kMaxWaiting = 10000;

  // False (the text dropped) when kMaxWaiting texts already wait.
  bool Push(std::string text);
  // Waits without time-out: true with the oldest text, false once the stop
  // signal is set (the stop wins over waiting texts).
  bool Pop(std::string& text);
  // Takes the oldest text without waiting; false when none waits.
  bool TryPop(std::string& text);
  void SignalStop();
  // Frees every text still queued.
  void Close();
  size_t Waiting() const;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<std::string> m_texts;
  bool m_stop = false;
};

}  // namespace gwsim
