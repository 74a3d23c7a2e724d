/*
 * Checks the memory figures parsed from meminfo text, and the choice of fixed local disks from
 * mount-table text, with a probe in place of the file system. ParseMemInfo fills a MemoryStatus in
 * bytes along with a load percent, and FormatMemoryFigures turns it into whole megabytes.
 * SelectFixedDisks keeps mounts of local disk file systems whose space can be read, that are not
 * removable and whose device has not been seen before. Each test ends by calling the real
 * GlobalMemoryStatusEx or ListFixedDisks.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "console/FixedDisks.h"
#include "console/MemoryStatus.h"

using namespace console;

TEST(Memory, FiguresFromMeminfo) {
  MemoryStatus m;
  ASSERT_TRUE(ParseMemInfo("MemTotal:        8388608 kB\nMemFree:          100000 kB\n"
                           "MemAvailable:    2097152 kB\nBuffers:  1 kB\n",
                           m));
  // 8388608 kB times 1024 is 8 GiB; MemAvailable 2097152 kB is 2 GiB, so the load is (8 − 2) / 8 =
  // 75.
  EXPECT_EQ(m.ullTotalPhys, 8ull << 30);
  EXPECT_EQ(m.ullAvailPhys, 2ull << 30);
  EXPECT_EQ(m.dwMemoryLoad, 75u);
  MemoryFigures f = FormatMemoryFigures(m);
  EXPECT_EQ(f.memoryLoad, "75");
  EXPECT_EQ(f.totalPhysical, "8192");
  EXPECT_EQ(f.availPhysical, "2048");

  // Megabytes drop the remainder; the load is whole percent, rounded down.
  ASSERT_TRUE(ParseMemInfo("MemTotal: 3000 kB\nMemAvailable: 1025 kB\n", m));
  EXPECT_EQ(m.dwMemoryLoad, 65u);  // 1975 / 3000
  // 3000 kB / 1024 is 2.93, shown as 2; 1025 kB gives 1.
  EXPECT_EQ(FormatMemoryFigures(m).totalPhysical, "2");
  EXPECT_EQ(FormatMemoryFigures(m).availPhysical, "1");

  // Without the kernel's estimate: free + buffers + page cache.
  ASSERT_TRUE(ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n", m));
  // 100 + 50 + 250 = 400 kB available, so the load is (1000 − 400) / 1000 = 60.
  EXPECT_EQ(m.ullAvailPhys, 400u * 1024);
  EXPECT_EQ(m.dwMemoryLoad, 60u);

  MemoryStatus untouched;
  untouched.dwMemoryLoad = 7;
  // Text without MemTotal, or with a total of 0, fails and leaves the status as it was.
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n", untouched));
  EXPECT_FALSE(ParseMemInfo("MemTotal: 0 kB\n", untouched));
  EXPECT_EQ(untouched.dwMemoryLoad, 7u);

  ASSERT_TRUE(GlobalMemoryStatusEx(m));
  EXPECT_GT(m.ullTotalPhys, 0u);
  EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
  EXPECT_LE(m.dwMemoryLoad, 100u);
}

namespace {

// Space fails for any path not in fs, and a device missing from removable counts as fixed.
struct FakeProbe : DiskProbe {
  struct Fs {
    uint64_t total, free, dev;
  };
  std::map<std::string, Fs> fs;
  std::map<std::string, bool> removable;
  bool Space(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& dev) override {
    auto it = fs.find(path);
    if (it == fs.end()) return false;
    total = it->second.total;
    free = it->second.free;
    dev = it->second.dev;
    return true;
  }
  bool IsRemovable(const std::string& device) override { return removable[device]; }
};

}  // namespace

TEST(Disks, OnlyFixedLocalDisksEachDeviceOnce) {
  const auto mounts = ParseMounts(
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sda2 /data\\040disk xfs rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
      "/dev/sdb1 /media/usb vfat rw 0 0\n"
      "/dev/sda1 /srv/bind ext4 rw 0 0\n"
      "/dev/sdc1 /broken ext4 rw 0 0\n"
      "overlay /var/lib/containers/x/merged overlay rw 0 0\n"
      "short line\n");
  // Every line with enough fields is kept, whatever its file system; only "short line" is dropped.
  ASSERT_EQ(mounts.size(), 10u);
  // The \040 escape in the mount point becomes a blank.
  EXPECT_EQ(mounts[3].mountPoint, "/data disk");
  EXPECT_TRUE(IsLocalDiskFileSystem({"overlay", "/", "overlay"}));
  // An overlay mount counts as local at "/", but not at the container path.
  EXPECT_FALSE(IsLocalDiskFileSystem(mounts[9]));

  FakeProbe probe;
  const uint64_t MB = 1024 * 1024;
  // Sizes round down to whole MB: the extra 5 bytes and the MB − 1 bytes are both dropped, giving
  // 20480 and 999.
  probe.fs["/"] = {20480 * MB + 5, 999 * MB + MB - 1, 1};
  probe.fs["/data disk"] = {100 * MB, 1000 * MB, 2};
  probe.fs["/mnt/nfs"] = {MB, MB, 3};
  probe.fs["/media/cdrom"] = {MB, 0, 4};
  probe.fs["/media/usb"] = {MB, MB, 5};
  probe.fs["/srv/bind"] = {20480 * MB, 999 * MB, 1};  // the root's device again
  probe.fs["/proc"] = {MB, MB, 6};
  probe.fs["/var/lib/containers/x/merged"] = {MB, MB, 7};
  probe.removable["/dev/sdb1"] = true;
  // /broken: its space cannot be read.

  const auto disks = SelectFixedDisks(mounts, probe);
  // Only two mounts remain. The others fall out on their file system, the removable flag, a device
  // already seen (device 1 at /srv/bind) or unreadable space (/broken).
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].root, "/");
  EXPECT_EQ(disks[0].totalMB, 20480u);
  EXPECT_EQ(disks[0].freeMB, 999u);
  EXPECT_EQ(disks[1].root, "/data disk");
  EXPECT_EQ(disks[1].freeMB, 1000u);

  for (const FixedDisk& d : ListFixedDisks()) EXPECT_LE(d.freeMB, d.totalMB) << d.root;
}
