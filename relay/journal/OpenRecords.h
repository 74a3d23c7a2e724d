// The journal's records still open, in id order, with where each one's line
// lies in the file: what a close looks up and what compaction copies. Ids
// only grow, so a record is a slot appended at the back; a closed slot is
// dropped from the front at once and from the middle in batches, so neither
// an add nor a close allocates once the slots have grown to the traffic.
//
// Threads: none of its own; the journal guards it with its lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

namespace relay {

class OpenRecords {
 public:
  struct Span {
    uint64_t id;
    uint64_t offset;  // of the line in the file
    uint32_t length;  // of the line, its '\n' included
  };

  // `id` is larger than every id added before.
  void Add(uint64_t id, uint64_t offset, uint32_t length);
  // False when `id` is not open.
  bool Remove(uint64_t id);
  bool Contains(uint64_t id) const;
  size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The bytes the open records' lines take: the file's size after a compaction.
  uint64_t Bytes() const { return bytes_; }
  void Clear();

  // Each open record in id order; `f` may change the span's offset (compaction).
  template <class F>
  void ForEach(F f) {
    for (Slot& s : slots_)
      if (s.open) f(s.span);
  }

 private:
  struct Slot {
    Span span;
    bool open;
  };
  std::deque<Slot> slots_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace relay
