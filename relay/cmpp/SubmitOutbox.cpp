#include "relay/cmpp/SubmitOutbox.h"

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
  size_.store(queued_.size());
  return queued_.size();
}

void SubmitOutbox::Take(std::vector<Record>& out) {
  std::lock_guard<std::mutex> g(mu_);
  for (Record& r : queued_) out.push_back(std::move(r));
  queued_.clear();
  size_.store(0);
}

void SubmitOutbox::PutBack(std::vector<Record>& records) {
  std::lock_guard<std::mutex> g(mu_);
  queued_.insert(queued_.begin(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  records.clear();
  size_.store(queued_.size());
}

void SubmitOutbox::Recycle(std::vector<Record>& records) {
  std::lock_guard<std::mutex> g(mu_);
  for (Record& r : records)
    if (r && spare_.size() < kSpares) spare_.push_back(std::move(r));
  records.clear();
}

}  // namespace relay
