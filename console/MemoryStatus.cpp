/*
 * Reads /proc/meminfo, finds each wanted field by its name before the colon, turns kB values into
 * bytes, and derives the load from total and available memory for the console page.
 */
#include "console/MemoryStatus.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace console {
namespace {

// The value of "Name:   1234 kB" in bytes.
std::optional<uint64_t> Field(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only a line that starts with the exact name followed at once by a colon matches, so a line
    // whose name merely begins with the wanted one is skipped; the first match wins.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    std::istringstream in{std::string(line.substr(name.size() + 1))};
    uint64_t value = 0;
    std::string unit;
    if (!(in >> value)) return std::nullopt;
    in >> unit;
    // "MemTotal: 16384 kB" gives 16777216; a value without a kB unit is taken as it stands.
    return unit == "kB" ? value * 1024 : value;
  }
  return std::nullopt;
}

}  // namespace

bool ParseMemInfo(std::string_view text, MemoryStatus& out) {
  auto total = Field(text, "MemTotal");
  if (!total || *total == 0) return false;
  uint64_t avail = 0;
  if (auto a = Field(text, "MemAvailable")) {
    avail = *a;
  } else {
    // Kernels before 3.14 have no estimate of their own.
    avail = Field(text, "MemFree").value_or(0) + Field(text, "Buffers").value_or(0) + Field(text, "Cached").value_or(0);
  }
  // The clamp keeps total minus available from wrapping; e.g. total 8 GiB and available 2 GiB give
  // (8 - 2) * 100 / 8 = 75 percent.
  if (avail > *total) avail = *total;
  out.ullTotalPhys = *total;
  out.ullAvailPhys = avail;
  out.dwMemoryLoad = static_cast<uint32_t>((*total - avail) * 100 / *total);
  return true;
}

bool GlobalMemoryStatusEx(MemoryStatus& out) {
  std::ifstream in("/proc/meminfo");
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMemInfo(text.str(), out);
}

MemoryFigures FormatMemoryFigures(const MemoryStatus& status) {
  return MemoryFigures{std::to_string(static_cast<int>(status.dwMemoryLoad)),
                       std::to_string(static_cast<int64_t>(status.ullTotalPhys / 1048576)),
                       std::to_string(static_cast<int64_t>(status.ullAvailPhys / 1048576))};
}

}  // namespace console
