#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/shm/SharedMemory.h"

using namespace platform;

namespace {

// A block name of this test process only, removed again afterwards.
class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "Global\\KESTREL_SHM_TEST_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    SharedMemory::Remove(name_);
  }
  void TearDown() override { SharedMemory::Remove(name_); }
  std::string name_;
};

}  // namespace

TEST(ShmName, WindowsNamesBecomePosixNames) {
  EXPECT_EQ(ShmPosixName("Global\\FILEMAP_KESTRELSOFT_CMPP_SRVC"), "/FILEMAP_KESTRELSOFT_CMPP_SRVC");
  EXPECT_EQ(ShmPosixName("Local\\X"), "/X");
  EXPECT_EQ(ShmPosixName("X"), "/X");
  EXPECT_EQ(ShmPosixName(""), "");
  EXPECT_EQ(ShmPosixName("Global\\"), "");
  EXPECT_EQ(ShmPosixName("a/b"), "");
  EXPECT_EQ(ShmPosixName("a\\b"), "");
}

TEST_F(ShmTest, MissingBlockIsErrorTwo) {
  SharedMemory r;
  EXPECT_EQ(r.OpenReadOnly(name_, 4096), kShmNotFound);
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(SharedMemory::Remove(name_), kShmNotFound);
}

TEST_F(ShmTest, CreateZeroedReadableByAllThenReopenKeepsContents) {
  {
    SharedMemory w;
    ASSERT_EQ(w.Create(name_, 12288), kShmOk);
    EXPECT_FALSE(w.AlreadyExisted());
    ASSERT_EQ(w.Map(), kShmOk);
    const unsigned char* p = static_cast<const unsigned char*>(w.Data());
    for (size_t i = 0; i < 12288; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memcpy(w.Data(), "counts", 6);

    struct stat st{};
    ASSERT_EQ(stat(("/dev/shm" + ShmPosixName(name_)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 12288);
  }
  // The block outlives its first creator's handle, like one a reader kept.
  SharedMemory again;
  ASSERT_EQ(again.Create(name_, 12288), kShmOk);
  EXPECT_TRUE(again.AlreadyExisted());
  ASSERT_EQ(again.Map(), kShmOk);
  EXPECT_EQ(std::memcmp(again.Data(), "counts", 6), 0);
}

TEST_F(ShmTest, ReaderSeesWriterAndUnmapCloseAreSafe) {
  SharedMemory w, r;
  ASSERT_EQ(w.Create(name_, 8192), kShmOk);
  ASSERT_EQ(w.Map(), kShmOk);
  ASSERT_EQ(r.OpenReadOnly(name_, 8192), kShmOk);
  EXPECT_TRUE(r.ReadOnly());
  ASSERT_EQ(r.Map(), kShmOk);
  static_cast<char*>(w.Data())[100] = 'z';
  EXPECT_EQ(static_cast<const char*>(r.Data())[100], 'z');
  // Asking a reader for more than the block holds is refused, not mapped.
  SharedMemory big;
  EXPECT_EQ(big.OpenReadOnly(name_, 16384), kShmInvalidParameter);
  r.Unmap();
  r.Unmap();
  EXPECT_EQ(r.Data(), nullptr);
  r.Close();
  r.Close();
  w.Close();
  EXPECT_FALSE(w.IsOpen());
}

TEST_F(ShmTest, BadArguments) {
  SharedMemory s;
  EXPECT_EQ(s.Create("", 10), kShmInvalidParameter);
  EXPECT_EQ(s.Create(name_, 0), kShmInvalidParameter);
  EXPECT_EQ(s.Map(), kShmInvalidParameter);
}

// A block of the name that is there before the creator must be its own and
// closed to other writers; anything else would let another user feed or
// read what the creator writes.
TEST_F(ShmTest, ExistingBlockOfAnotherOwnerOrOpenToWritersIsRefused) {
  const std::string path = "/dev/shm" + ShmPosixName(name_);
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;
    int expected;
  };
  const Case cases[] = {
      {"own, 0644", 0644, false, kShmOk},
      {"own, 0600", 0600, false, kShmOk},
      {"own, writable by all", 0666, false, kShmForeign},
      {"own, writable by the group", 0664, false, kShmForeign},
      {"another user's, 0644", 0644, true, kShmForeign},
  };
  for (const Case& c : cases) {
    if (c.otherOwner && geteuid() != 0) continue;  // only root can hand a block to another user
    SharedMemory::Remove(name_);
    {
      SharedMemory planted;
      ASSERT_EQ(planted.Create(name_, 4096), kShmOk) << c.what;
      ASSERT_EQ(planted.Map(), kShmOk);
      static_cast<char*>(planted.Data())[0] = 'P';
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.what;
    if (c.otherOwner) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << c.what;
    }
    SharedMemory m;
    EXPECT_EQ(m.Create(name_, 4096), c.expected) << c.what;
    EXPECT_EQ(m.IsOpen(), c.expected == kShmOk) << c.what;
    if (c.expected == kShmOk) {
      EXPECT_TRUE(m.AlreadyExisted());
      ASSERT_EQ(m.Map(), kShmOk);
      EXPECT_EQ(static_cast<char*>(m.Data())[0], 'P') << c.what;
    }
  }
}
