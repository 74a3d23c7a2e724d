#include "relay/cmpp/HeapReturn.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace relay {

bool HeapReturn::Tick() {
// Under a sanitizer the allocator is the sanitizer's own: nothing to ask.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const struct mallinfo2 heap = mallinfo2();
  const size_t inUse = heap.uordblks;
  const size_t free = heap.fordblks;
  const bool settled = inUse <= m_inUseBefore;
  m_inUseBefore = inUse;
  // Pages already given back still count as free: only new free bytes matter.
  if (free < m_freeAtReturn) m_freeAtReturn = free;
  if (!settled || free < m_freeAtReturn + kStep) return false;
  malloc_trim(0);
  m_freeAtReturn = free;
  return true;
#else
  return false;
#endif
}

}  // namespace relay
