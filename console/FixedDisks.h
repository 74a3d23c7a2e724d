// The machine's fixed disks and their free space: the local disk file systems
// of /proc/mounts (no network, optical, removable or virtual ones), one entry
// per device, sized with statvfs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct MountEntry {
  std::string device;
  std::string mountPoint;
  std::string fsType;
};

struct FixedDisk {
  std::string root;  // the mount point, in the place of a drive's root path
  uint64_t totalMB = 0;
  uint64_t freeMB = 0;
};

// The lines of /proc/mounts, with the kernel's octal escapes (\040) decoded.
std::vector<MountEntry> ParseMounts(std::string_view text);

// True for a file-system type that lives on a local disk. An overlay counts
// only as the root of the system (a container's disk).
bool IsLocalDiskFileSystem(const MountEntry& entry);

// What the selection asks of the machine; tests answer for it.
class DiskProbe {
 public:
  virtual ~DiskProbe() = default;
  // Size and space free to the caller of the file system at `path`, in bytes;
  // false when it cannot be read. `deviceId` tells mounts of one device apart.
  virtual bool Space(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& deviceId) = 0;
  // True when the block device is removable media.
  virtual bool IsRemovable(const std::string& device) = 0;
};

class SystemDiskProbe : public DiskProbe {
 public:
  bool Space(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& deviceId) override;
  bool IsRemovable(const std::string& device) override;
};

// The fixed disks among the mounts, in mount order, each device once (its
// first mount), leaving out any whose space cannot be read.
std::vector<FixedDisk> SelectFixedDisks(const std::vector<MountEntry>& mounts, DiskProbe& probe);

// The machine's fixed disks now.
std::vector<FixedDisk> ListFixedDisks();

}  // namespace console
