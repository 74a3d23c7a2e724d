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
