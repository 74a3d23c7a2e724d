/*
 * Keeps one current daily log file behind g_fileLock and writes time-stamped lines to it. Once the
 * file passes the size limit, writing restarts at the file's beginning. SetLogFile swaps files
 * only when today's date differs from g_lastDate. WriteLogFile, CloseLogFile and ResetLogDate work
 * on the same two globals under the same lock. LogClockNow serves both the line stamps and the
 * date, so a test clock moves both.
 */
#include "gwsim/core/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gwsim/core/Home.h"
#include "gwsim/core/LogSystem.h"

namespace gwsim {
namespace {

const char kClosingBanner[] = "\n===============Finish Loging gwsim V1.00================\n\n";

// Guards the current file and the last date: a line never goes to a file
// that is being replaced or closed.
std::mutex g_fileLock;
std::unique_ptr<CLogFile> g_current;
// Empty until a file is chosen, so any date differs from it.
char g_lastDate[9] = "";

std::mutex g_clockLock;
// When empty, LogClockNow uses the real local time.
std::function<platform::LocalTime()> g_clock;

void CloseCurrentLocked() {
  if (g_current) {
    g_current->Close();
    g_current.reset();
  }
}

}  // namespace

std::unique_ptr<CLogFile> CLogFile::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // Not O_APPEND: past the size limit the writing goes on at the beginning.
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // Unbuffered, so each line reaches the file as soon as fprintf returns.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // fdopen with "w" does not truncate, and seeking to the end keeps the earlier lines of the day.
  std::fseek(f, 0, SEEK_END);
  return std::unique_ptr<CLogFile>(new CLogFile(f));
}

CLogFile::~CLogFile() {
  if (m_file) std::fclose(m_file);
}

void CLogFile::Write(const std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_file == nullptr) return;
  // Past 10485760 bytes the next line goes to offset 0 and overwrites old lines. The file's size
  // does not shrink.
  if (std::ftell(m_file) > kSizeLimit) std::fseek(m_file, 0, SEEK_SET);
  platform::LocalTime t = LogClockNow();
  // A line looks like "09:05:03:007 \t<text>".
  std::fprintf(m_file, "%02d:%02d:%02d:%03d \t%s\n", t.hour, t.minute, t.second, t.millisecond, text.c_str());
}

void CLogFile::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_file == nullptr) return;
  std::fputs(kClosingBanner, m_file);
  std::fclose(m_file);
  m_file = nullptr;
}

void SetLogClockForTest(std::function<platform::LocalTime()> clock) {
  std::lock_guard<std::mutex> g(g_clockLock);
  g_clock = std::move(clock);
}

platform::LocalTime LogClockNow() {
  {
    std::lock_guard<std::mutex> g(g_clockLock);
    // The test clock is called while holding g_clockLock, so it cannot be swapped during the call.
    if (g_clock) return g_clock();
  }
  return platform::GetLocalTime();
}

bool SetLogDate(char* date) {
  if (date == nullptr) {
    LogEvent("输入参数无效(SetLogDate).\r\n");
    return false;
  }
  try {
    platform::LocalTime t = LogClockNow();
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
    // Only the first eight characters are copied; the wider buffer just gives snprintf room.
    std::memcpy(date, text, 8);
    date[8] = '\0';
    return true;
  } catch (...) {
    LogEvent("生成日志日期失败.\r\n");
    return false;
  }
}

std::string LogFilePath(const std::string& date) { return HomeFolder() + "log/" + date + ".log"; }

bool SetLogFile() {
  char today[9] = "";
  if (!SetLogDate(today)) return false;
  bool opened;
  {
    std::lock_guard<std::mutex> g(g_fileLock);
    // On the same day nothing changes. ResetLogDate empties the date to force a reopen.
    if (std::strcmp(today, g_lastDate) == 0) return true;
    CloseCurrentLocked();
    std::memcpy(g_lastDate, today, sizeof g_lastDate);
    g_current = CLogFile::Open(LogFilePath(today));
    opened = g_current != nullptr;
  }
  // Queued outside the lock: the display thread may be writing a chunk.
  if (!opened) LogEvent("创建日志文件失败.\r\n");
  return opened;
}

bool CreateLogDirectory() {
  std::string dir = HomeFolder() + "log";
  struct stat st {};
  // An existing path that is not a directory counts as a failure.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
  } else if (::mkdir(dir.c_str(), 0755) == 0) {
    return true;
  }
  LogEvent("创建日志目录失败.\r\n");
  return false;
}

void WriteLogFile(const std::string& text) {
  std::lock_guard<std::mutex> g(g_fileLock);
  // Without a current file the text is dropped.
  if (g_current) g_current->Write(text);
}

void CloseLogFile() {
  std::lock_guard<std::mutex> g(g_fileLock);
  CloseCurrentLocked();
}

void ResetLogDate() {
  std::lock_guard<std::mutex> g(g_fileLock);
  g_lastDate[0] = '\0';
}

std::string LastLogDate() {
  std::lock_guard<std::mutex> g(g_fileLock);
  return g_lastDate;
}

bool HasLogFile() {
  std::lock_guard<std::mutex> g(g_fileLock);
  return g_current != nullptr;
}

}  // namespace gwsim
