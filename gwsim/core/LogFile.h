// The simulator's daily log file log/YYYYMMDD.log in the home folder. It
// receives the display's text in chunks, one time-stamped line each, and
// goes on at its beginning once it has passed 10 MB.
#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/localtime.h"

namespace gwsim {

class CLogFile {
 public:
  static constexpr long kSizeLimit = 10485760;

  // Opens the file for writing at its end, creating it when missing; null on failure.
  static std::unique_ptr<CLogFile> Open(const std::string& path);
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // "hh:mm:ss:mmm \t<text>\n", the text written literally.
  void Write(const std::string& text);
  // Writes the closing banner and closes the stream.
  void Close();

 private:
  explicit CLogFile(std::FILE* file) : m_file(file) {}
  std::FILE* m_file;
  std::mutex m_lock;
};

// Today's date as eight digits and a terminating zero into a 9-byte buffer.
bool SetLogDate(char* date);
// Opens today's file when the date differs from the last date; true when
// nothing had to change or the new file is open.
bool SetLogFile();
// The folder "log" in the home folder, created when missing.
bool CreateLogDirectory();
// Writes one line to the current log file; nothing without one.
void WriteLogFile(const std::string& text);
// Closes the current log file with the closing banner.
void CloseLogFile();
// Empties the last date, so that the next SetLogFile opens the day's file anew.
void ResetLogDate();
std::string LastLogDate();
bool HasLogFile();
// The path of the day's file ("log/<date>.log" in the home folder).
std::string LogFilePath(const std::string& date);

// Tests move the clock (date changes); an empty function restores the real one.
void SetLogClockForTest(std::function<platform::LocalTime()> clock);
platform::LocalTime LogClockNow();

}  // namespace gwsim
