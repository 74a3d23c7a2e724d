#include "relay/journal/OpenRecords.h"

#include <algorithm>

namespace relay {

namespace {

constexpr size_t kPruneFrom = 1024;  // slots before closed ones in the middle are dropped

// The open slot of `id`, or end().
template <class Slots>
auto FindOpen(Slots& slots, uint64_t id) {
  auto it = std::lower_bound(slots.begin(), slots.end(), id, [](const auto& s, uint64_t v) { return s.span.id < v; });
  return it != slots.end() && it->span.id == id && it->open ? it : slots.end();
}

}  // namespace

void OpenRecords::Add(uint64_t id, uint64_t offset, uint32_t length) {
  slots_.push_back({{id, offset, length}, true});
  ++count_;
  bytes_ += length;
}

bool OpenRecords::Contains(uint64_t id) const { return FindOpen(slots_, id) != slots_.end(); }

bool OpenRecords::Remove(uint64_t id) {
  const auto it = FindOpen(slots_, id);
  if (it == slots_.end()) return false;
  it->open = false;
  --count_;
  bytes_ -= it->span.length;
  while (!slots_.empty() && !slots_.front().open) slots_.pop_front();
  // A record that stays open long keeps the closed ones after it: drop them
  // once they outnumber the open ones, which costs each close O(1) on average.
  if (slots_.size() >= kPruneFrom && slots_.size() > 2 * count_)
    std::erase_if(slots_, [](const Slot& s) { return !s.open; });
  return true;
}

void OpenRecords::Clear() {
  slots_.clear();
  count_ = 0;
  bytes_ = 0;
}

}  // namespace relay
