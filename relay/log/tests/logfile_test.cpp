/*
 * Tests the log file and the global log routing against real files, each test in a fresh temporary
 * folder: the escaped line format, the level threshold seen through the installed sink, appending
 * across a reopen, whole lines under concurrent writers, refusal of links and FIFOs, lines kept
 * until a file opens, and the echo to standard error. The tests share the process-wide sink and
 * echo flag, so each test that installs a sink or turns echo on sets it back to nullptr or false
 * before it ends. Lines are read back and split by kLine into stamp and text.
 */
#include "relay/log/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // mkdtemp fills in the XXXXXX in place and creates the folder; the destructor removes it with
    // everything in it.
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

// One file line: the fixed-width stamp and a tab, then the captured text, which may itself hold
// tabs.
const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t(.*)$)");

}  // namespace

TEST(LogFile, LineFormat) {
  platform::LocalTime t;
  t.year = 2024, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 2, t.millisecond = 31;
  EXPECT_EQ(relay::FormatLogLine(t, "信息：数据库连接成功！"), "2024/03/07 09:05:02.031\t信息：数据库连接成功！\n");
  EXPECT_EQ(relay::FormatLogLine(t, "ends with a break\n"), "2024/03/07 09:05:02.031\tends with a break\n");
  // Gateway texts cannot forge lines: control characters but the tab are escaped.
  struct Case {
    // The NUL case is built with an explicit length of 18 so the embedded NUL stays part of the
    // text. In the last case only the final line break is dropped and the first is escaped. The
    // empty text still gives a stamped line.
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
  // The file already holds one line, to show that Open appends and does not truncate.
  std::ofstream(path) << "earlier line\n";

  relay::LogFile log;
  ASSERT_TRUE(log.Open(dir.Dir()));
  EXPECT_EQ(log.Path(), path);
  relay::SetLogSink(&log);
  // With threshold 2, levels 1 and 2 pass. Level 3 is above the threshold, and 0 fails the level
  // >= 1 check, so LogEnabled(3) is false through the installed sink.
  log.SetLevel(2);
  relay::LogF(1, relay::kLogSourceService, "MOBRELAY\tCould not load certificate \"%s\"", "server.pem");
  relay::LogText(2, relay::kLogSourceClient, "level two");
  relay::LogText(3, relay::kLogSourceClient, "level three, not written");
  relay::LogText(0, relay::kLogSourceClient, "level zero, not written");
  EXPECT_FALSE(relay::LogEnabled(3));
  log.SetLevel(4);
  relay::LogText(4, relay::kLogSourceMerge, "level four");
  relay::LogText(5, relay::kLogSourceMerge, "level five, not written");
  // Threshold 0 lets no level through, since Enabled needs 1 <= level <= 0.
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
  // A umask only clears bits, so 0640 can never leave any bit set for others.
  ASSERT_TRUE(created.Open(fresh.Dir()));
  EXPECT_EQ(std::filesystem::status(fresh.Dir() + "/mobrelay.log").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  std::vector<std::string> lines = ReadLines(path);
  // One line from before plus the four that passed: the certificate line, level two, level four
  // and after reopen.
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
      // Each thread pads its line to a length of its own, 100 + 37·t, from 100 for thread 0 to 359
      // for thread 7. A line cut short or mixed with another then fails the length check below.
      std::string pad(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Write(3, "client", std::string("T").append(std::to_string(t)) + "|" + std::to_string(i) + "|" + pad);
    });
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = ReadLines(dir.Dir() + "/mobrelay.log");
  // 8 × 400 = 3200 lines, so none may be lost; the regexes reject any line holding parts of two.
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
  // The missing subfolder makes the open fail before the lock is taken, so the earlier descriptor
  // and path stay in use.
  EXPECT_FALSE(log.Open(dir.Dir() + "/missing/folder", &err));
  EXPECT_NE(err.find("missing/folder"), std::string::npos);
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(log.Path(), dir.Dir() + "/mobrelay.log");
}

namespace {

// Standard error into a file for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::string path) : path_(std::move(path)) {
    // Flushing first sends stdio's buffered bytes to the old destination before the descriptor is
    // swapped under it.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() {
    // Restoring before reading flushes what stderr buffered into the file. Restore acts only once,
    // since it sets saved_ to -1.
    Restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace

// Lines written before the log is open (a settings line that cannot be read,
// read before the log's folder is known) reach the file once it is, with the
// time they were written, in order; they also were on standard error.
TEST(LogFile, LinesBeforeTheLogIsOpenAreKeptUntilItIs) {
  TempFolder dir;
  relay::LogFile log;
  log.SetLevel(2);
  std::string shown;
  {
    CapturedStderr err(dir.Dir() + "/stderr");
    // No sink is installed here, so the standard-error sink prints this line and the next one and
    // keeps both.
    relay::LogF(1, "MOBRELAY", "ERROR|Settings file %s line %d cannot be read, skipped", "/etc/x/值 四进付", 3);
    // Level 3 is within the standard-error sink's limit, so it is kept. The file's threshold of 2
    // drops it on hand-over, so it is absent from the texts below.
    relay::LogText(3, "client", "warning kept, but above the file's level");
    // The kept lines arrive through WriteKept, which stores them without printing them a second
    // time.
    relay::SetLogSink(&log);  // not open yet: its own lines wait too
    relay::LogText(2, "client", "written while no file is open \xF0\x9F\x98\x80 \xFF");
    shown = err.Text();
  }
  EXPECT_NE(shown.find("line 3 cannot be read, skipped"), std::string::npos);
  EXPECT_NE(shown.find("written while no file is open"), std::string::npos);
  // Open writes the kept lines in their order, stamped with the times they were logged, before any
  // later line.
  ASSERT_TRUE(log.Open(dir.Dir()));
  relay::LogText(1, "client", "after open");
  relay::SetLogSink(nullptr);

  // Bytes at or above 0x80 are written unchanged, valid UTF-8 or not; only control characters are
  // escaped.
  std::vector<std::string> texts;
  for (const std::string& l : ReadLines(dir.Dir() + "/mobrelay.log")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    texts.push_back(m[1]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"ERROR|Settings file /etc/x/值 四进付 line 3 cannot be read, skipped",
                                             "written while no file is open \xF0\x9F\x98\x80 \xFF", "after open"}));

  // A sink installed later gets nothing twice.
  TempFolder other;
  relay::LogFile again;
  // This file stays empty: the first hand-over emptied the standard-error sink's kept lines, and
  // nothing has been logged since.
  ASSERT_TRUE(again.Open(other.Dir()));
  relay::SetLogSink(&again);
  relay::SetLogSink(nullptr);
  EXPECT_EQ(ReadLines(other.Dir() + "/mobrelay.log").size(), 0u);
}

TEST(LogFile, APlantedLinkOrFifoAtTheLogsPlaceIsRefused) {
  TempFolder dir;
  const std::string target = dir.Dir() + "/elsewhere";
  const std::string place = dir.Dir() + "/mobrelay.log";
  // O_NOFOLLOW refuses the link in both cases, so the target is neither created nor written into.
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    if (!dangling) std::ofstream(target) << "someone else's file\n";
    std::filesystem::create_symlink(target, place);
    relay::LogFile log;
    std::string err;
    EXPECT_FALSE(log.Open(dir.Dir(), &err));
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    EXPECT_FALSE(log.IsOpen());
    log.SetLevel(4);
    // With no file open, this line goes to standard error and is kept; it never reaches the link's
    // target.
    log.Write(1, "client", "must not reach the link's target");
    EXPECT_EQ(std::filesystem::exists(target), !dangling);
    if (!dangling) {
      EXPECT_EQ(ReadLines(target), std::vector<std::string>{"someone else's file"});
    }
    std::filesystem::remove(place);
  }
  // This FIFO has no reader, so the non-blocking open for writing fails at once with ENXIO, which
  // is reported as not a regular file.
  ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
  relay::LogFile log;
  std::string err;
  EXPECT_FALSE(log.Open(dir.Dir(), &err));  // returns at once: nobody reads the FIFO
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST(LogFile, EchoCopiesEveryFileLineToTheTerminal) {
  TempFolder dir;
  relay::LogFile log;
  ASSERT_TRUE(log.Open(dir.Dir()));
  log.SetLevel(3);
  std::string shown;
  {
    CapturedStderr err(dir.Dir() + "/stderr");
    // This writes to the sink directly, not through the global one; with echo off the line goes to
    // the file only.
    log.Write(3, "client", "quiet without echo");
    relay::SetLogEcho(true);
    log.Write(3, "client", "MT消息|13800138000|四进付");
    log.Write(4, "client", "above the level: neither");
    // Echo is a process-wide flag, so it is turned off again before other tests run.
    relay::SetLogEcho(false);
    shown = err.Text();
  }
  EXPECT_EQ(shown.find("quiet without echo"), std::string::npos);
  EXPECT_NE(shown.find("\tMT消息|13800138000|四进付\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("above the level"), std::string::npos);
  // These are the two level-3 lines; the level-4 line reached neither the file nor standard error.
  EXPECT_EQ(ReadLines(dir.Dir() + "/mobrelay.log").size(), 2u);
}
