// Gives the heap's freed pages back to the system once a burst is over.
// After a flood of MOs the pool's items, the received records and the
// stores' entries are freed into the allocator, which keeps their pages;
// an idle relay would hold its peak for good. Tick is called about once a
// second by the MT thread, which runs whenever the relay is up: when the
// heap's free bytes have grown by kStep since the last return and the bytes
// in use have stopped growing, it trims. One owner: the thread that ticks.
#pragma once
#include <cstddef>

namespace relay {

class HeapReturn {
 public:
  static constexpr size_t kStep = size_t{4} << 20;

  // True when it gave pages back this time.
  bool Tick();

 private:
  size_t m_freeAtReturn = 0;  // free bytes right after the last return, or their low since
  size_t m_inUseBefore = 0;   // bytes in use at the last tick
};

}  // namespace relay
