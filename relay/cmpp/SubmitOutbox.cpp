/*
 * One mutex guards the queue and a store of spare records. Add fills a spare record or a new one
 * and appends it, Take moves records off the front, and PutBack puts them back in front. Recycle
 * keeps up to kSpares records' storage for later Adds.
 */
#include "relay/cmpp/SubmitOutbox.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "relay/cmpp/CMPPWorkItem.h"

namespace relay {

size_t SubmitOutbox::Add(const SubmitRecord& record) {
  std::lock_guard<std::mutex> g(mu_);
  Record r;
  if (!spare_.empty()) {
    r = std::move(spare_.back());
    spare_.pop_back();
  } else {
    r = std::make_unique_for_overwrite<SubmitRecord>();  // the copy writes every byte that is read
  }
  CopySubmitRecord(*r, record);
  queued_.push_back(std::move(r));
  // Stored under the lock after each change, so Size can read it without the lock.
  size_.store(queued_.size());
  return queued_.size();
}

void SubmitOutbox::Take(std::vector<Record>& out, size_t most) {
  std::lock_guard<std::mutex> g(mu_);
  const size_t n = std::min(most, queued_.size());
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(queued_[i]));
  // The moved-from, now empty pointers at the front are erased in one step.
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
  size_.store(queued_.size());
}

void SubmitOutbox::PutBack(std::vector<Record>& records) {
  std::lock_guard<std::mutex> g(mu_);
  // If [a,b] were taken and [c] was added since, the queue becomes [a,b,c], so the original order
  // is kept.
  queued_.insert(queued_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  records.clear();
  size_.store(queued_.size());
}

void SubmitOutbox::Recycle(std::vector<Record>& records) {
  std::lock_guard<std::mutex> g(mu_);
  // Null records are skipped. Records beyond the 33 spares are freed by the clear below.
  for (Record& r : records)
    if (r && spare_.size() < kSpares) spare_.push_back(std::move(r));
  records.clear();
}

}  // namespace relay
