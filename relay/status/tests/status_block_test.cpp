/*
 * Tests the status block through its writer and reader against real named shared memory. Each
 * fixture test uses its own block name and removes it before and after the test. The tests pin the
 * fixed layout, check that an unmapped writer does nothing, and check the bytes another program
 * would see. They also cover concurrent increments, a restart that adopts the existing block,
 * removal at stop with a held view, and refusal of a block that others can write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay/status/ServiceStatusBlock.h"

using namespace relay;

namespace {

class StatusBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id and test name keeps parallel runs and separate tests from sharing a
    // block; the Remove clears one left by an earlier crashed run.
    name_ = "Global\\KESTREL_STATUS_TEST_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    platform::SharedMemory::Remove(name_);
  }
  void TearDown() override { platform::SharedMemory::Remove(name_); }
  std::string name_;
};

}  // namespace

TEST(StatusBlockLayout, NameSizeAndOffsets) {
  EXPECT_STREQ(kStatusBlockName, "Global\\FILEMAP_KESTRELSOFT_CMPP_SRVC");
  EXPECT_EQ(kStatusBlockSize, 12288u);
  // The offsets are fixed numbers because the console reads the block as raw bytes, so any shift
  // would break it.
  const uint32_t expected[] = {44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116};
  const StatusOffset named[] = {kStatMOReceived,       kStatMOStored,        kStatMTMarked,
                                kStatSubmitSent,       kStatSubmitNotSent,   kStatResponseOK,
                                kStatResponseFailed,   kStatSubmitOutcomeStored, kStatReportReceived,
                                kStatReportStored,     kStatQueryConnection, kStatMTConnection,
                                kStatMOConnection,     kStatSRConnection,    kStatGateway,
                                kStatReportDelivered,  kStatReportNotDelivered, kStatMOForwarded,
                                kStatMOForwardFailed};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(named[i], expected[i]) << i;
  EXPECT_EQ(kStatStartTime, 16u);
}

TEST_F(StatusBlockTest, MissingBlockIsErrorTwoAndWritesAreSkipped) {
  StatusBlockReader r;
  EXPECT_EQ(r.Open(name_), 2);
  EXPECT_EQ(r.Read(kStatMOReceived), 0u);
  ServiceStatusBlock unmapped;
  EXPECT_FALSE(unmapped.IsMapped());
  unmapped.Increment(kStatMOReceived);  // no effect, no crash
  unmapped.Store(kStatGateway, 1);
  unmapped.SetStartTime(1);
}

TEST_F(StatusBlockTest, ReaderSeesWriterAtEachOffsetInLittleEndian) {
  ServiceStatusBlock w;
  ASSERT_EQ(w.Create(name_), 0);
  EXPECT_FALSE(w.AlreadyExisted());
  StatusBlockReader r;
  ASSERT_EQ(r.Open(name_), 0);

  w.SetStartTime(1700000000123LL);
  w.Store(kStatQueryConnection, 1);
  w.Store(kStatGateway, 1);
  // Storing 1 and then 0 checks that a state word holds the last value stored, not a sum.
  w.Store(kStatGateway, 0);
  for (int i = 0; i < 3; ++i) w.Increment(kStatSubmitSent);
  w.Increment(kStatReportDelivered);
  EXPECT_EQ(r.StartTime(), 1700000000123LL);
  EXPECT_EQ(r.Read(kStatQueryConnection), 1u);
  EXPECT_EQ(r.Read(kStatGateway), 0u);
  EXPECT_EQ(r.Read(kStatSubmitSent), 3u);
  EXPECT_EQ(r.Read(kStatReportDelivered), 1u);
  EXPECT_EQ(r.Read(kStatReportNotDelivered), 0u);

  // The bytes themselves, as another program would see them.
  platform::SharedMemory raw;
  ASSERT_EQ(raw.OpenReadOnly(name_, kStatusBlockSize), 0);
  ASSERT_EQ(raw.Map(), 0);
  const unsigned char* b = static_cast<const unsigned char*>(raw.Data());
  const unsigned char sent[4] = {3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b + 56, sent, 4), 0);
  int64_t t = 0;
  std::memcpy(&t, b + 16, 8);
  EXPECT_EQ(t, 1700000000123LL);
  // Bytes 0 to 15 are never written, and the words from 120 up (kStatJournal and kStatSetAside)
  // are not touched in this test, so all must still be zero.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;  // reserved
  for (size_t i = 120; i < kStatusBlockSize; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(StatusBlockTest, IncrementsFromManyThreadsAreNotLost) {
  ServiceStatusBlock w;
  ASSERT_EQ(w.Create(name_), 0);
  // 8 threads of 20000 increments each should leave both counters at exactly 160000.
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        w.Increment(kStatMOReceived);
        w.Increment(kStatReportReceived);
      }
    });
  for (auto& t : threads) t.join();
  StatusBlockReader r;
  ASSERT_EQ(r.Open(name_), 0);
  EXPECT_EQ(r.Read(kStatMOReceived), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(r.Read(kStatReportReceived), static_cast<uint32_t>(kThreads * kEach));
}

TEST_F(StatusBlockTest, RestartWhileAReaderHoldsTheBlockKeepsCounters) {
  StatusBlockReader r;
  {
    ServiceStatusBlock first;
    ASSERT_EQ(first.Create(name_), 0);
    first.Increment(kStatMOStored);
    ASSERT_EQ(r.Open(name_), 0);
  }
  ServiceStatusBlock second;
  ASSERT_EQ(second.Create(name_), 0);
  EXPECT_TRUE(second.AlreadyExisted());
  second.Increment(kStatMOStored);
  EXPECT_EQ(r.Read(kStatMOStored), 2u);
}

// After a stop the name is gone: a console opened then finds no block, and
// the next start counts from zero; a reader that held the block keeps its view.
TEST_F(StatusBlockTest, CloseAndRemoveEndsTheBlockButNotAHeldView) {
  StatusBlockReader held;
  {
    ServiceStatusBlock service;
    ASSERT_EQ(service.Create(name_), 0);
    service.Store(kStatQueryConnection, 1);
    service.Store(kStatGateway, 1);
    service.Increment(kStatMOReceived);
    ASSERT_EQ(held.Open(name_), 0);
    // Removing the name while held is open leaves held's mapping intact, but a later Open must
    // fail.
    service.CloseAndRemove();
    EXPECT_FALSE(service.IsMapped());
  }
  StatusBlockReader late;
  EXPECT_EQ(late.Open(name_), platform::kShmNotFound);
  EXPECT_EQ(held.Read(kStatMOReceived), 1u);

  ServiceStatusBlock next;
  ASSERT_EQ(next.Create(name_), 0);
  // The new block is made fresh, so its counters start from zero and the old view does not see
  // them.
  EXPECT_FALSE(next.AlreadyExisted());
  ASSERT_EQ(late.Open(name_), 0);
  for (uint32_t off : {kStatMOReceived, kStatQueryConnection, kStatGateway}) EXPECT_EQ(late.Read(off), 0u) << off;
  next.Increment(kStatMOReceived);
  EXPECT_EQ(held.Read(kStatMOReceived), 1u);  // the old view stays as it was
}

// A block refused at Create is not removed by the service's stop.
TEST_F(StatusBlockTest, RefusedBlockIsLeftAlone) {
  {
    platform::SharedMemory planted;
    ASSERT_EQ(planted.Create(name_, kStatusBlockSize), 0);
  }
  // Making the planted block writable by everyone causes Create to refuse it as kShmForeign.
  ASSERT_EQ(chmod(("/dev/shm" + platform::ShmPosixName(name_)).c_str(), 0666), 0);
  ServiceStatusBlock service;
  EXPECT_EQ(service.Create(name_), platform::kShmForeign);
  EXPECT_FALSE(service.IsMapped());
  service.Increment(kStatMOReceived);  // skipped, no crash
  // The refused Create left name_ empty, so this stop removes nothing and the block can still be
  // opened.
  service.CloseAndRemove();
  StatusBlockReader r;
  EXPECT_EQ(r.Open(name_), 0) << "somebody else's block stays";
}
