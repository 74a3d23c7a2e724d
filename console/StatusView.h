// The two tables the console rebuilds every second: the relay service's state
// with the chief counters of its status block, and the fixed disks with their
// free space. The texts are HTML in UTF-8.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/HtmlEscape.h"
#include "console/FixedDisks.h"
#include "console/RelayIdentity.h"
#include "platform/service/service_manager.h"

namespace console {

// What one refresh found out about the service.
struct ServiceView {
  enum class State { NotInstalled, Stopped, NoBlock, Running };
  State state = State::NotInstalled;
  int blockError = 0;  // the failed open's Windows error code (NoBlock)
  // The block's words, copied at once (Running).
  uint32_t database = 0;  // offset 84
  uint32_t gateway = 0;   // offset 100
  uint32_t moReceived = 0, submitSent = 0, responseOK = 0, responseFailed = 0, reportDelivered = 0,
           reportNotDelivered = 0;
};

// Asks the service manager for the service and, while it runs, reads the
// status block `blockName` and releases it again.
ServiceView ReadServiceView(platform::ServiceManager& manager, const std::string& serviceName,
                            std::string_view blockName);

// The service table: the state row, then the plain row or the counter rows.
std::string BuildServiceTable(const ServiceView& view);

// "TrffcG" with 1000 MB free or more, "TrffcY" from 500, else "TrffcR".
const char* DiskIconName(uint64_t freeMB);
// The disk table with one row per disk.
std::string BuildDiskTable(const std::vector<FixedDisk>& disks);

}  // namespace console
