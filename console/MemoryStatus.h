// The machine's memory figures as the console shows them: load in percent,
// total and available physical memory, read from /proc/meminfo.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace console {

struct MemoryStatus {
  uint32_t dwMemoryLoad = 0;  // used / total, in whole percent
  uint64_t ullTotalPhys = 0;  // bytes
  uint64_t ullAvailPhys = 0;  // bytes
};

// Parses the text of /proc/meminfo; false when it names no total.
bool ParseMemInfo(std::string_view text, MemoryStatus& out);
// Reads /proc/meminfo; false (and `out` untouched) when it cannot.
bool GlobalMemoryStatusEx(MemoryStatus& out);

// The three texts of the page: "%d" of the load, and the total and available
// memory in whole megabytes (bytes / 1048576, remainder dropped).
struct MemoryFigures {
  std::string memoryLoad;
  std::string totalPhysical;
  std::string availPhysical;
};
MemoryFigures FormatMemoryFigures(const MemoryStatus& status);

}  // namespace console
