/*
 * Holds records the database would not take and retries them in order on one drainer thread. Each
 * entry's Attempt runs without the lock; on success the entry's journal records are closed. On
 * refusal the pause doubles, and once the front has been refused for the set-aside bound it goes
 * to a second journal and to asideItems_, so the entries behind it can proceed. RequeueSetAside
 * puts those back at the end of the queue.
 */
#include "relay/journal/StoreQueue.h"

#include <algorithm>

#include "platform/tick.h"
#include "relay/log/Log.h"

namespace relay {

void StoreQueue::SetAsideIn(Journal* aside, std::string path) {
  std::lock_guard<std::mutex> g(mu_);
  aside_ = aside;
  asidePath_ = std::move(path);
}

void StoreQueue::Start() {
  std::lock_guard<std::mutex> g(mu_);
  // A second Start while running is ignored, so only one drainer exists.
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
  // Joined outside the lock, since the drainer needs mu_ to see stopping_ and leave its wait.
  if (drainer_.joinable()) drainer_.join();
  std::lock_guard<std::mutex> g(mu_);
  running_ = false;
}

void StoreQueue::Queue(uint64_t journalId, Attempt attempt) {
  Entry e;
  e.journalId = journalId;
  e.attempt = std::move(attempt);
  Queue(std::move(e));
}

void StoreQueue::Queue(Entry entry) {
  std::lock_guard<std::mutex> g(mu_);
  // One line when records begin to wait and one when the last is stored,
  // whichever road (MO, report, mark, outcome) brought them.
  if (items_.empty()) LogText(kLogError, "journal", "信息：数据库不可用，记录等待重试");
  items_.push_back(std::move(entry));
  // Counts the entries since the queue was last empty; Drain reports it and resets it when the
  // queue empties.
  ++waited_;
  cv_.notify_all();
}

size_t StoreQueue::RequeueSetAside() {
  std::lock_guard<std::mutex> g(mu_);
  const size_t n = asideItems_.size();
  if (n == 0) return 0;
  // Requeued entries keep their asideId, so storing one later also closes its aside record.
  if (items_.empty()) LogText(kLogError, "journal", "信息：数据库不可用，记录等待重试");
  for (Entry& e : asideItems_) items_.push_back(std::move(e));
  asideItems_.clear();
  waited_ += n;
  cv_.notify_all();
  return n;
}

bool StoreQueue::Waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return !items_.empty();
}

size_t StoreQueue::WaitingCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

size_t StoreQueue::SetAsideCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return aside_ ? aside_->OpenCount() : 0;
}

bool StoreQueue::HoldsRow(uint32_t row) const {
  // Row 0 means no row, so entries without a held row never match.
  if (row == 0) return false;
  std::lock_guard<std::mutex> g(mu_);
  auto holds = [&](const Entry& e) { return e.heldRow == row; };
  return std::any_of(items_.begin(), items_.end(), holds) ||
         std::any_of(asideItems_.begin(), asideItems_.end(), holds);
}

void StoreQueue::Report(const char* what, const std::string& error, uint32_t now) {
  reportedAt_ = now;
  const uint32_t bound = asideAfterMs_.load();
  // Unsigned subtraction still gives the elapsed time across a wrap of the tick counter.
  const uint32_t lasted = now - refusedSince_;
  // The first refusal of a run gets the explanatory line; later ones report how long the run has
  // lasted.
  if (refusedCount_ == 1) {
    LogF(kLogSevere, "journal",
         "ERROR|StoreQueue|the database refuses a waiting %s: %s; it is tried again, and what it still refuses "
         "after %u s is set aside in %s",
         what, error.c_str(), bound / 1000, asidePath_.empty() ? "(no file)" : asidePath_.c_str());
    return;
  }
  LogF(kLogSevere, "journal",
       "ERROR|StoreQueue|the database still refuses a waiting %s after %u s (%zu refusals, %zu records wait, %zu "
       "set aside): %s",
       what, lasted / 1000, refusedCount_, items_.size(), aside_ ? aside_->OpenCount() : size_t(0), error.c_str());
}

bool StoreQueue::Refused(std::unique_lock<std::mutex>&, const std::string& error) {
  const uint32_t now = platform::GetTickCount();
  Entry& front = items_.front();
  ++frontRefusals_;
  ++refusedCount_;
  // refusing_ marks a run of refusals: its start is the clock the set-aside bound is measured
  // against, and the next success ends it.
  if (!refusing_) {
    refusing_ = true;
    refusedSince_ = now;
    Report(front.what, error, now);
  } else if (now - reportedAt_ >= kReportEveryMs) {
    Report(front.what, error, now);
  }
  // Nothing is set aside before the bound, without an aside journal, or for an entry with no aside
  // payload.
  if (now - refusedSince_ < asideAfterMs_.load() || !aside_ || front.aside.empty()) return false;
  // Refused for the whole bound: set aside, so what follows it is stored.
  const uint64_t asideId = aside_->Replace(front.asideId, Journal::kSetAside, front.aside);
  if (asideId == 0) return false;  // the file refused it too: it stays here, open in the journal
  ++setAside_;
  LogF(kLogSevere, "journal", "ERROR|StoreQueue|a %s the database refuses is set aside in %s (%zu set aside): %s",
       front.what, asidePath_.c_str(), aside_->OpenCount(), error.c_str());
  journal_.Close(front.journalId);
  for (uint64_t id : front.alsoClose) journal_.Close(id);
  // Zeroed so that, once requeued and stored, the entry does not close these ids again.
  front.journalId = 0;
  front.alsoClose.clear();
  front.asideId = asideId;
  asideItems_.push_back(std::move(front));
  items_.pop_front();
  frontRefusals_ = 0;
  // True makes Drain try the next entry at once, without a pause.
  return true;
}

void StoreQueue::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return stopping_ || !items_.empty(); });
    if (stopping_) break;
    // The oldest is tried without the lock; only the drainer pops.
    Attempt attempt = items_.front().attempt;
    // The attempt was copied out, so it runs on its own copy while Queue may push onto items_.
    lk.unlock();
    Tried tried;
    try {
      tried = attempt();
    } catch (...) {
      // An exception counts as a refusal, so it is retried and can be set aside like one.
      tried = Tried(kRefused, "exception");
    }
    lk.lock();
    if (tried.result == kStored) {
      if (refusing_)
        LogF(kLogSevere, "journal", "信息：StoreQueue|the database takes the waiting records again after %zu refusals",
             refusedCount_);
      refusing_ = false;
      refusedCount_ = 0;
      frontRefusals_ = 0;
      const Entry done = std::move(items_.front());
      items_.pop_front();
      if (items_.empty()) {
        LogF(kLogError, "journal", "信息：等待的记录已处理 (%zu)", waited_);
        waited_ = 0;
      }
      // Journals are closed outside the lock, so their writes do not hold up Queue callers.
      lk.unlock();
      journal_.Close(done.journalId);
      for (uint64_t id : done.alsoClose) journal_.Close(id);
      if (done.asideId && aside_) aside_->Close(done.asideId);
      lk.lock();
      continue;
    }
    uint32_t pause = retryMs_.load();
    if (tried.result == kRefused) {
      if (Refused(lk, tried.error)) continue;
      // 1, 2, 4, ... times the pause, up to 60 times it.
      const uint32_t shift = std::min<uint32_t>(frontRefusals_ - 1, 6);
      pause = std::min<uint64_t>(uint64_t(pause) << shift, uint64_t(pause) * (kMaxRefusedPauseMs / kRetryPauseMs));
    } else {
      // A result that is neither stored nor refused waits the plain pause and resets the doubling.
      frontRefusals_ = 0;
    }
    // Only Stop cuts the pause short: a new Queue wakes the wait, but the predicate checks only
    // stopping_.
    cv_.wait_for(lk, std::chrono::milliseconds(pause), [&] { return stopping_; });
  }
}

}  // namespace relay
