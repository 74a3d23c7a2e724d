// The service's log file mobrelay.log: appended, one line per entry made of
// the local time "yyyy/MM/dd hh:mm:ss.uuu", a tab and the text; an entry is
// written when its level is at most the threshold (LogLevel). Installed with
// relay::SetLogSink; any thread may write. Lines written while no file is
// open are kept (up to kKeptLines) and written first when one opens.
#pragma once
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/localtime.h"
#include "relay/log/Log.h"

namespace relay {

inline constexpr const char* kLogFileName = "mobrelay.log";

// The trace sources of the service's lines. The file shows the text alone;
// a line that names its source does so in its text ("MOBRELAY\t...").
inline constexpr const char* kLogSourceService = "MOBRELAY";  // service object, settings, pages, routes
inline constexpr const char* kLogSourceClient = "client";     // relay client
inline constexpr const char* kLogSourceMerge = "LongSMSLog";  // long-MO merge

// One line as the file holds it, line break included. A trailing line break
// of the text is dropped; CR, LF and the other control characters but the tab
// are written escaped (\r, \n, \xHH), so a text never makes more than one line.
std::string FormatLogLine(const platform::LocalTime& time, std::string_view text);

class LogFile : public ILogSink {
 public:
  LogFile() = default;
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens <folder>/mobrelay.log for appending, creating it with mode 0640
  // (before the umask), in place of the file open so far. A symbolic link or
  // anything but a regular file at that place is refused: the relay never
  // writes where a planted link points. When it cannot be opened the earlier
  // file stays in use, and error says why. An empty folder means the current folder.
  bool Open(const std::string& folder, std::string* error = nullptr);
  void Close();
  bool IsOpen() const;
  std::string Path() const;

  void SetLevel(int level) { level_.store(level); }
  int Level() const { return level_.load(); }

  bool Enabled(int level) const override { return level >= 1 && level <= level_.load(); }
  // Without an open file the line goes to standard error and is kept. With
  // LogEcho() on, a line written to the file also goes to standard error.
  void Write(int level, std::string_view source, std::string_view text) override;
  void WriteKept(int level, const platform::LocalTime& at, std::string_view source, std::string_view text) override;

 private:
  void Append(std::string line, bool toTerminal);  // with mu_ held

  mutable std::mutex mu_;
  int fd_ = -1;
  std::deque<std::string> kept_;  // formatted lines waiting for a file
  size_t dropped_ = 0;            // kept lines given up to stay within kKeptLines
  std::string path_;
  std::atomic<int> level_{kLogError};
};

}  // namespace relay
