#include "relay/log/LogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-log-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() { std::filesystem::remove_all(dir_); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t(.*)$)");

}  // namespace

TEST(LogFile, LineFormat) {
  platform::LocalTime t;
  t.year = 2024, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 2, t.millisecond = 31;
  EXPECT_EQ(relay::FormatLogLine(t, "信息：数据库连接成功！"), "2024/03/07 09:05:02.031\t信息：数据库连接成功！\n");
  EXPECT_EQ(relay::FormatLogLine(t, "ends with a break\n"), "2024/03/07 09:05:02.031\tends with a break\n");
  // Gateway texts cannot forge lines: control characters but the tab are escaped.
  struct Case {
    std::string text, written;
  } cases[] = {
      {"上行消息|13900000000|x\r\n2024/03/07 09:05:02.031\t信息：forged", "上行消息|13900000000|x\\r\\n2024/03/07 09:05:02.031\t信息：forged"},
      {"Stat=\nDELIVRD", "Stat=\\nDELIVRD"},
      {std::string("nul\0bel\a esc\x1b del\x7f", 18), "nul\\x00bel\\x07 esc\\x1B del\\x7F"},
      {"a\tb 四进付 \xF0\x9F\x98\x80", "a\tb 四进付 \xF0\x9F\x98\x80"},
      {"", ""},
      {"\n\n", "\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay::FormatLogLine(t, c.text), "2024/03/07 09:05:02.031\t" + c.written + "\n") << c.written;
  }
}

TEST(LogFile, LevelsAppendAndInstallAsSink) {
  TempFolder dir;
  std::string path = dir.Dir() + "/mobrelay.log";
  std::ofstream(path) << "earlier line\n";

  relay::LogFile log;
  ASSERT_TRUE(log.Open(dir.Dir()));
  EXPECT_EQ(log.Path(), path);
  relay::SetLogSink(&log);
  log.SetLevel(2);
  relay::LogF(1, relay::kLogSourceService, "MOBRELAY\tCould not load certificate \"%s\"", "server.pem");
  relay::LogText(2, relay::kLogSourceClient, "level two");
  relay::LogText(3, relay::kLogSourceClient, "level three, not written");
  relay::LogText(0, relay::kLogSourceClient, "level zero, not written");
  EXPECT_FALSE(relay::LogEnabled(3));
  log.SetLevel(4);
  relay::LogText(4, relay::kLogSourceMerge, "level four");
  relay::LogText(5, relay::kLogSourceMerge, "level five, not written");
  log.SetLevel(0);
  relay::LogText(1, relay::kLogSourceService, "threshold zero, not written");

  // Opening again (the next initialisation) appends.
  ASSERT_TRUE(log.Open(dir.Dir()));
  log.SetLevel(3);
  relay::LogText(3, relay::kLogSourceService, "after reopen");
  relay::SetLogSink(nullptr);

  // A file the service creates is not readable by every user.
  TempFolder fresh;
  relay::LogFile created;
  ASSERT_TRUE(created.Open(fresh.Dir()));
  EXPECT_EQ(std::filesystem::status(fresh.Dir() + "/mobrelay.log").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier line");
  std::vector<std::string> texts;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    texts.push_back(m[1]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"MOBRELAY\tCould not load certificate \"server.pem\"", "level two",
                                             "level four", "after reopen"}));
}

TEST(LogFile, ManyThreadsNeverInterleave) {
  TempFolder dir;
  relay::LogFile log;
  ASSERT_TRUE(log.Open(dir.Dir()));
  log.SetLevel(4);
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      std::string pad(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Write(3, "client", "T" + std::to_string(t) + "|" + std::to_string(i) + "|" + pad);
    });
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = ReadLines(dir.Dir() + "/mobrelay.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::regex body(R"(T(\d)\|(\d+)\|([a-z]+))");
  for (const std::string& l : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    std::string text = m[1];
    ASSERT_TRUE(std::regex_match(text, b, body)) << text;
    int t = std::stoi(b[1]);
    EXPECT_EQ(std::stoi(b[2]), next[t]++);  // each thread's lines in its order
    EXPECT_EQ(b[3].length(), static_cast<size_t>(100 + t * 37));
  }
}

TEST(LogFile, UnopenableFolderKeepsTheEarlierFile) {
  TempFolder dir;
  relay::LogFile log;
  ASSERT_TRUE(log.Open(dir.Dir()));
  std::string err;
  EXPECT_FALSE(log.Open(dir.Dir() + "/missing/folder", &err));
  EXPECT_NE(err.find("missing/folder"), std::string::npos);
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(log.Path(), dir.Dir() + "/mobrelay.log");
}
