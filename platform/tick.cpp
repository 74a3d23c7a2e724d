/*
 * Tick count, processor count and sleep, built on the monotonic clock and the standard thread
 * library.
 */
#include "platform/tick.h"

#include <chrono>
#include <thread>
#include <time.h>

namespace platform {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Kept in 64 bits, then cut to 32, so the count wraps to 0 after 2^32 ms.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

unsigned NumberOfProcessors() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when unknown; 1 keeps pools at least one thread wide.
  return n == 0 ? 1 : n;
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
