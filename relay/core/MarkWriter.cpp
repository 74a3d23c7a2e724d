#include "relay/core/MarkWriter.h"

#include <algorithm>
#include <utility>

namespace relay {

MarkWriter::MarkWriter(size_t lanes, Store store, Defer defer) : store_(std::move(store)), defer_(std::move(defer)) {
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) lanes_.emplace_back([this, i] { Run(i); });
}

MarkWriter::~MarkWriter() {
  {
    std::lock_guard<std::mutex> g(m_);
    ending_ = true;
  }
  work_.notify_all();
  for (std::thread& t : lanes_) t.join();
}

bool MarkWriter::Hand(const Mark& mark) {
  bool ok;
  {
    std::lock_guard<std::mutex> g(m_);
    queue_.push_back(mark);
    ++pending_;
    ok = !failed_;
  }
  work_.notify_one();
  return ok;
}

bool MarkWriter::Failed() {
  std::lock_guard<std::mutex> g(m_);
  return failed_;
}

bool MarkWriter::Drain() {
  std::unique_lock<std::mutex> g(m_);
  done_.wait(g, [&] { return pending_ == 0; });
  return !std::exchange(failed_, false);
}

void MarkWriter::Run(size_t lane) {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    work_.wait(g, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;  // ending, nothing left
    const Mark mark = queue_.front();
    queue_.pop_front();
    bool stored = false;
    if (!failed_) {
      g.unlock();
      try {
        stored = store_(mark, lane);
      } catch (...) {
      }
      g.lock();
    }
    if (!stored) {
      // Under the lock, so that the failed mark and the rest of the poll
      // reach the store queue in their order, behind it.
      failed_ = true;
      try {
        defer_(mark);
      } catch (...) {
        // Not queued: the row's open mark stays in the journal for the next start.
      }
    }
    if (--pending_ == 0) done_.notify_all();
  }
}

}  // namespace relay
