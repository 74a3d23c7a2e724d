/*
 * Checks that HeapReturn::Tick reports a trim only once a large burst of heap blocks has been
 * freed: not while the blocks are held, not twice for the same freed pages, and not when a second
 * burst reuses them. Burst builds that load in 16384-byte blocks; sanitizer builds skip the test.
 */
#include "relay/cmpp/HeapReturn.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace relay {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Blocks below the allocator's mmap threshold, so their pages stay with the
// heap once freed.
std::vector<std::unique_ptr<char[]>> Burst(size_t bytes) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t done = 0; done < bytes; done += 16384) {
    blocks.push_back(std::make_unique<char[]>(16384));
    // Writes one byte so each block's memory is actually touched.
    blocks.back()[0] = 1;
  }
  return blocks;
}

TEST(HeapReturn, TrimsOnceAfterABurstIsFreedAndNotWhileItGrowsOrAfterwards) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not the one trimmed";
  HeapReturn heap;
  // Result ignored: earlier frees in the process may or may not leave something to trim.
  heap.Tick();  // whatever the process freed before
  auto held = Burst(4 * HeapReturn::kStep);
  EXPECT_FALSE(heap.Tick()) << "nothing freed yet";
  held.clear();
  EXPECT_TRUE(heap.Tick()) << "the burst's pages go back";
  EXPECT_FALSE(heap.Tick()) << "pages already given back are not trimmed again";
  auto again = Burst(4 * HeapReturn::kStep);
  EXPECT_FALSE(heap.Tick()) << "a burst that reuses the free bytes gives nothing back";
  again.clear();
  EXPECT_TRUE(heap.Tick()) << "the next burst's pages go back too";
}

}  // namespace
}  // namespace relay
