// Memory taken from the system in whole pages and given back whole when it
// is freed: for buffers that a burst makes a reader thread take and that must
// not stay resident in that thread's heap once the burst is over (a thread's
// heap keeps its free top however often it is trimmed).
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <new>

// At least `bytes`, zeroed, page-aligned; throws std::bad_alloc.
inline void* TakePages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// Gives back what TakePages(bytes) returned.
inline void GivePages(void* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, bytes);
}
