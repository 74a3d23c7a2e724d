// The display queue, the display thread, the chunks written to the daily
// log file, its roll-over by date and its wrap past 10 MB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core_support.h"
#include "gwsim/core/LogFile.h"
#include "gwsim/core/LogSystem.h"
#include "gwsim/core/MsgQueue.h"

using namespace gwsim;
using namespace gwsimtest;

namespace {

platform::LocalTime Day(int day, int hour = 9) {
  platform::LocalTime t;
  t.year = 2026;
  t.month = 1;
  t.day = day;
  t.hour = hour;
  t.minute = 30;
  t.second = 5;
  t.millisecond = 7;
  return t;
}

// A clock the test moves, and a log file opened on it.
struct LogFixture : ::testing::Test {
  ScratchHome home;
  platform::LocalTime now = Day(5);
  void SetUp() override {
    SetLogClockForTest([this] { return now; });
    ResetLogDate();
    ASSERT_TRUE(CreateLogDirectory());
  }
  void TearDown() override {
    CloseLogFile();
    SetLogClockForTest({});
    RegisterDisplay(nullptr);
  }
};

// Starts the display thread on a fresh queue, and ends it as the gateway's stop does.
struct DisplayRun {
  explicit DisplayRun(TestDisplay& d) {
    RegisterDisplay(&d);
    CreateDisplayQueue();
    EXPECT_TRUE(StartLogSystemEvent());
  }
  ~DisplayRun() {
    SetDisplayStopFlag();
    SignalDisplayStop();
    EXPECT_TRUE(WaitLogSystemEventEnd());
    CloseDisplayQueue();
  }
};

}  // namespace

TEST(MsgQueue, HoldsAtMost10000TextsAndStopWinsOverWaitingTexts) {
  CMsgQueue q;
  for (size_t i = 0; i < CMsgQueue::kMaxWaiting; ++i) ASSERT_TRUE(q.Push(std::to_string(i)));
  EXPECT_FALSE(q.Push("one too many"));
  EXPECT_EQ(q.Waiting(), CMsgQueue::kMaxWaiting);
  std::string t;
  ASSERT_TRUE(q.Pop(t));
  EXPECT_EQ(t, "0");
  EXPECT_TRUE(q.Push("back in"));
  q.SignalStop();
  EXPECT_FALSE(q.Pop(t));
  q.Close();
  EXPECT_EQ(q.Waiting(), 0u);
}

TEST(LogEvent, IsDroppedWithoutQueueAndCutTo20479Characters) {
  LogEvent("nobody listens");  // no queue: nothing happens
  TestDisplay d;
  {
    DisplayRun run(d);
    ASSERT_TRUE(WaitFor([&] { return d.Contains("LogSystemEvent模块启动.\n"); }));
    d.Clear();
    std::string big(30000, 'x');
    LogEvent("%s", big.c_str());
    ASSERT_TRUE(WaitFor([&] { return d.Length() == kDisplaySpillLength; }));
    EXPECT_EQ(d.Content(), std::string(20479, 'x') + "\n");
    LogEvent("done %d%%\r\n", 5);  // the full display goes to the (absent) log file first
    ASSERT_TRUE(WaitFor([&] { return d.Contains("done"); }));
  }
  EXPECT_EQ(d.Content(), "done 5%\n");  // one line end, not the text's and LogEvent's
}

TEST(LogEvent, QueueFullDropsTheNextTextAndTheStopShowsWhatIsLeft) {
  TestDisplay d;
  RegisterDisplay(&d);
  CreateDisplayQueue();  // no display thread yet: the texts wait
  for (size_t i = 0; i < CMsgQueue::kMaxWaiting; ++i) LogEvent("t");
  LogEvent("dropped");
  EXPECT_EQ(QueuedTexts(), CMsgQueue::kMaxWaiting);
  CloseDisplayQueue();
  EXPECT_EQ(QueuedTexts(), 0u);
  EXPECT_EQ(d.Length(), 2 * CMsgQueue::kMaxWaiting);
  EXPECT_FALSE(d.Contains("dropped"));
  RegisterDisplay(nullptr);
}

TEST_F(LogFixture, TheDisplaySpillsIntoTheDayFileAtExactly20480Characters) {
  ASSERT_TRUE(SetLogFile());
  EXPECT_EQ(LastLogDate(), "20260105");
  TestDisplay d;
  d.Set(std::string(20479, 'a'));
  ShowText(d, "b\n");  // 20479: appended, nothing written
  EXPECT_EQ(d.Length(), 20481u);
  d.Set(std::string(20476, 'a') + "%d%s");
  ShowText(d, "next\r\n\n");
  EXPECT_EQ(d.Content(), "next\n");
  CloseLogFile();
  std::string file = home.ReadFile("log/20260105.log");
  std::string line = "09:30:05:007 \t" + std::string(20476, 'a') + "%d%s\n";
  EXPECT_EQ(file.substr(0, line.size()), line);
  EXPECT_EQ(file.substr(line.size()), "\n===============Finish Loging gwsim V1.00================\n\n");
}

TEST_F(LogFixture, ANewDateClosesTheOldFileAndOpensTheNewOne) {
  ASSERT_TRUE(SetLogFile());
  WriteLogFile("first day");
  now.hour = 23;
  ASSERT_TRUE(SetLogFile());  // same date: nothing changes
  WriteLogFile("late");
  now = Day(6, 0);
  ASSERT_TRUE(SetLogFile());
  WriteLogFile("second day");
  CloseLogFile();
  std::string old = home.ReadFile("log/20260105.log");
  EXPECT_NE(old.find("09:30:05:007 \tfirst day\n"), std::string::npos);
  EXPECT_NE(old.find("23:30:05:007 \tlate\n\n===============Finish Loging"), std::string::npos);
  EXPECT_NE(home.ReadFile("log/20260106.log").find("00:30:05:007 \tsecond day\n"), std::string::npos);
}

TEST_F(LogFixture, AFilePast10MegabytesTakesItsNextLineAtTheBeginning) {
  std::string path = home.Path("log/20260105.log");
  home.WriteFile("log/20260105.log", "old");
  ASSERT_EQ(::truncate(path.c_str(), CLogFile::kSizeLimit + 1), 0);
  ASSERT_TRUE(SetLogFile());
  WriteLogFile("wrapped");
  WriteLogFile("again");
  CloseLogFile();
  std::string file = home.ReadFile("log/20260105.log");
  EXPECT_EQ(file.size(), static_cast<size_t>(CLogFile::kSizeLimit + 1));  // not shortened
  EXPECT_EQ(file.substr(0, 42), "09:30:05:007 \twrapped\n09:30:05:007 \tagain\n");
}

TEST(LogDirectory, AFileNamedLogCannotBecomeTheFolder) {
  ScratchHome home;
  home.WriteFile("log", "in the way");
  EXPECT_FALSE(CreateLogDirectory());
  std::filesystem::remove(home.Path("log"));
  EXPECT_TRUE(CreateLogDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(home.Path("log")));
  EXPECT_TRUE(CreateLogDirectory());
}

// Every text as LogEvent queues it (its own line end, if any, and one line
// feed added): one line per text, and only a blank line the text asked for.
TEST(LogDisplay, ShowsOneLinePerText) {
  struct Case {
    const char* queued;
    const char* shown;
  } cases[] = {
      {"网关服务启动.\r\n\n", "网关服务启动.\n"}, {"trace line\n\n", "trace line\n"},
      {"crlf only\r\n", "crlf only\n"},         {"no end\n", "no end\n"},
      {"asked for a blank line\r\n\r\n\n", "asked for a blank line\n\n"},
      {"\n", "\n"},                           {"\r\n\n", "\n"},
      {"two\r\nlines\r\n\n", "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    TestDisplay d;
    ShowText(d, c.queued);
    EXPECT_EQ(d.Content(), c.shown);
  }
  TestDisplay d;
  for (const char* t : {"a\r\n\n", "b\n", "c\r\n\n"}) ShowText(d, t);
  EXPECT_EQ(d.Content(), "a\nb\nc\n");
}

TEST(LogDisplay, ShowsUtf8AndTheGbkContentOfTheTrace) {
  TestDisplay d;
  ShowText(d, "开始监听连接.\n");
  ShowText(d, "content: \xB2\xE2\xCA\xD4 \xFF!\r\n");
  EXPECT_EQ(d.Content(), "开始监听连接.\ncontent: 测试 ?!\n");
}
