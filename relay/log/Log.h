// The relay service's log: numbered levels (1 severe, 2 error, 3 warning,
// 4 message) and a named source per line ("client", "LongSMSLog", ...).
// Lines go to the installed sink; until one is installed, to standard error.
#pragma once
#include <string>
#include <string_view>

namespace relay {

enum LogLevel : int { kLogSevere = 1, kLogError = 2, kLogWarning = 3, kLogMessage = 4 };

class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // True when a line of this level would be written (skip formatting otherwise).
  virtual bool Enabled(int level) const = 0;
  virtual void Write(int level, std::string_view source, std::string_view text) = 0;
};

// The sink stays owned by the caller and must outlive every log call; nullptr
// restores the standard-error sink.
void SetLogSink(ILogSink* sink);
ILogSink& CurrentLogSink();

bool LogEnabled(int level);
void LogText(int level, std::string_view source, std::string_view text);
void LogF(int level, const char* source, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace relay
