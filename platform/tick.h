// The system's 32-bit millisecond tick count (wraps after about 49.7 days).
#pragma once
#include <cstdint>

namespace platform {
uint32_t GetTickCount();
// Processors the pools size themselves by.
unsigned NumberOfProcessors();
void Sleep(uint32_t ms);
}  // namespace platform
