#include "relay/core/MarkWriter.h"

#include <utility>

namespace relay {

MarkWriter::MarkWriter(Store store, Defer defer) : store_(std::move(store)), defer_(std::move(defer)) {
  thread_ = std::thread([this] { Run(); });
}

MarkWriter::~MarkWriter() {
  {
    std::lock_guard<std::mutex> g(m_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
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

void MarkWriter::Run() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    work_.wait(g, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty()) return;  // ending, nothing left
    const Mark mark = queue_.front();
    queue_.pop_front();
    const bool failedBefore = failed_;
    g.unlock();
    // Behind a failed mark, the rest of the poll waits its turn in the store
    // queue rather than overtaking it.
    bool stored = false;
    try {
      stored = !failedBefore && store_(mark);
      if (!stored) defer_(mark);
    } catch (...) {
      // Counted as failed: the poll ends, and the row's open mark stays in the journal.
    }
    g.lock();
    if (!stored) failed_ = true;
    if (--pending_ == 0) done_.notify_all();
  }
}

}  // namespace relay
