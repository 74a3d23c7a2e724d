/*
 * Lists the machine's fixed local disks from /proc/mounts. ParseMounts turns the text into device,
 * mount point and type entries. SelectFixedDisks then keeps local disk file systems on
 * non-removable devices, asks the probe for their sizes, and keeps the first mount of each device.
 * Sizes are reported in MiB. The probe is passed in, so SystemDiskProbe's stat, statvfs and sysfs
 * lookups can be replaced by another DiskProbe.
 */
#include "console/FixedDisks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace console {
namespace {

// Mount fields write some characters as a backslash and three octal digits, combined as 64a + 8b +
// c. For example, "\040" gives 32, a space. A backslash without three octal digits after it is
// copied unchanged.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
        out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint, fsType;
    // Lines with fewer than three fields are skipped. Later fields are ignored, and the type is
    // not unescaped.
    if (!(fields >> device >> mountPoint >> fsType)) continue;
    out.push_back(MountEntry{Unescape(device), Unescape(mountPoint), fsType});
  }
  return out;
}

bool IsLocalDiskFileSystem(const MountEntry& entry) {
  static const std::set<std::string, std::less<>> kLocal = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs", "nilfs2", "bcachefs",
      "zfs", "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus"};
  // An overlay counts only as the root file system; overlays mounted anywhere else are left out.
  if (entry.fsType == "overlay") return entry.mountPoint == "/";
  return kLocal.count(entry.fsType) != 0;
}

bool SystemDiskProbe::Space(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& deviceId) {
  struct stat st;
  // A file bind-mounted over another is no disk of its own.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  // f_bavail is the space left to unprivileged users, so free can be less than the file system's
  // raw free blocks.
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  total = unit * static_cast<uint64_t>(vfs.f_blocks);
  free = unit * static_cast<uint64_t>(vfs.f_bavail);
  deviceId = static_cast<uint64_t>(st.st_dev);
  return true;
}

bool SystemDiskProbe::IsRemovable(const std::string& device) {
  // A device that is not under /dev/, or whose paths cannot be resolved, counts as not removable,
  // so it stays listed.
  if (device.rfind("/dev/", 0) != 0) return false;
  char real[PATH_MAX];
  if (realpath(device.c_str(), real) == nullptr) return false;
  std::string name = real;
  // realpath has already followed links such as /dev/disk/by-uuid entries, so this is the kernel
  // name, for example sda1.
  name = name.substr(name.rfind('/') + 1);
  char sys[PATH_MAX];
  if (realpath(("/sys/class/block/" + name).c_str(), sys) == nullptr) return false;
  std::string dir = sys;
  // A partition carries the flag on its disk, one folder up.
  std::string flag = ReadLine(dir + "/removable");
  if (flag.empty()) flag = ReadLine(dir.substr(0, dir.rfind('/')) + "/removable");
  return flag == "1";
}

std::vector<FixedDisk> SelectFixedDisks(const std::vector<MountEntry>& mounts, DiskProbe& probe) {
  std::vector<FixedDisk> out;
  std::set<uint64_t> seen;
  for (const MountEntry& m : mounts) {
    if (!IsLocalDiskFileSystem(m) || probe.IsRemovable(m.device)) continue;
    uint64_t total = 0, free = 0, deviceId = 0;
    if (!probe.Space(m.mountPoint, total, free, deviceId)) continue;
    // Bind mounts of one device share its st_dev, so only the first of them in mount order is
    // kept.
    if (!seen.insert(deviceId).second) continue;
    // Sizes are truncated to MiB: 1,610,612,736 bytes gives 1536.
    out.push_back(FixedDisk{m.mountPoint, total / 1024 / 1024, free / 1024 / 1024});
  }
  return out;
}

std::vector<FixedDisk> ListFixedDisks() {
  std::ifstream in("/proc/mounts");
  // An unreadable /proc/mounts gives an empty list, not an error.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  SystemDiskProbe probe;
  return SelectFixedDisks(ParseMounts(text.str()), probe);
}

}  // namespace console
