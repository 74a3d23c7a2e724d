// The relay service's log: numbered levels (1 severe, 2 error, 3 warning,
// 4 message) and a named source per line ("client", "LongSMSLog", ...).
// Lines go to the installed sink; until one is installed, to standard error,
// and they are kept (up to kKeptLines) for the first sink that takes them:
// lines such as a skipped settings line come before the log file is open.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/localtime.h"

namespace relay {

enum LogLevel : int { kLogSevere = 1, kLogError = 2, kLogWarning = 3, kLogMessage = 4 };

inline constexpr size_t kKeptLines = 1000;

class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // True when a line of this level would be written (skip formatting otherwise).
  virtual bool Enabled(int level) const = 0;
  virtual void Write(int level, std::string_view source, std::string_view text) = 0;
  // A line written at `at`, before this sink was installed. Sinks that do not
  // keep a record (tests' collectors) drop it.
  virtual void WriteKept(int, const platform::LocalTime&, std::string_view, std::string_view) {}
};

// The sink stays owned by the caller and must outlive every log call; nullptr
// restores the standard-error sink. A sink installed gets the kept lines.
void SetLogSink(ILogSink* sink);
ILogSink& CurrentLogSink();

// Every line written to the log file is also written to standard error: the
// debug mode shows the log on the terminal.
void SetLogEcho(bool on);
bool LogEcho();

bool LogEnabled(int level);
void LogText(int level, std::string_view source, std::string_view text);
void LogF(int level, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace relay
