#include "relay/journal/StoreQueue.h"

#include "relay/log/Log.h"

namespace relay {

void StoreQueue::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return;
  stopping_ = false;
  running_ = true;
  drainer_ = std::thread([this] { Drain(); });
}

void StoreQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (drainer_.joinable()) drainer_.join();
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
}

void StoreQueue::Queue(uint64_t journalId, Attempt attempt) {
  std::lock_guard<std::mutex> g(mu_);
  // One line when records begin to wait and one when the last is stored,
  // whichever road (MO, report, mark, outcome) brought them.
  if (items_.empty()) LogText(kLogError, "journal", "信息：数据库不可用，记录等待重试");
  items_.push_back({journalId, std::move(attempt)});
  ++waited_;
  cv_.notify_all();
}

bool StoreQueue::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return !items_.empty();
}

size_t StoreQueue::WaitingCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

void StoreQueue::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return stopping_ || !items_.empty(); });
    if (stopping_) break;
    // The oldest is tried without the lock; only the drainer pops.
    Item& front = items_.front();
    Attempt attempt = front.attempt;
    const uint64_t id = front.journalId;
    lk.unlock();
    const Result r = attempt();
    lk.lock();
    if (r == kRefused && ++refusals_ < kRefusalsToGiveUp) continue;
    if (r != kDown) {
      if (r == kRefused) LogF(kLogError, "journal", "ERROR|StoreQueue|the database refused a waiting record: given up");
      refusals_ = 0;
      items_.pop_front();
      if (items_.empty()) {
        LogF(kLogError, "journal", "信息：等待的记录已处理 (%zu)", waited_);
        waited_ = 0;
      }
      lk.unlock();
      journal_.Close(id);
      lk.lock();
      continue;
    }
    refusals_ = 0;
    cv_.wait_for(lk, std::chrono::milliseconds(retryMs_.load()), [&] { return stopping_; });
  }
}

}  // namespace relay
