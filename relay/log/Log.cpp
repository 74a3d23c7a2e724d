/*
 * Sends each log call to one global sink held in an atomic pointer, at first a standard-error sink
 * that prints each line and also keeps the latest ones. SetLogSink swaps the pointer under that
 * sink's lock and replays the kept lines through WriteKept, so the first sink installed gets what
 * came before it. LogText and LogF ask the current sink's Enabled first, and LogF formats nothing
 * for a disabled level.
 */
#include "relay/log/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace relay {
namespace {

struct KeptLine {
  int level;
  platform::LocalTime at;
  std::string source;
  std::string text;
};

// Writes to standard error and keeps the lines for the next sink installed.
class StderrSink : public ILogSink {
 public:
  bool Enabled(int level) const override { return level <= kLogWarning; }
  void Write(int level, std::string_view source, std::string_view text) override {
    std::lock_guard<std::mutex> g(m_);
    std::fprintf(stderr, "%.*s\t%.*s\n", static_cast<int>(source.size()), source.data(),
                 static_cast<int>(text.size()), text.data());
    if (kept_.size() == kKeptLines) kept_.pop_front();  // the latest lines count most
    kept_.push_back({level, platform::GetLocalTime(), std::string(source), std::string(text)});
  }

  // Installs `sink` and hands it what was kept, under the lock, so that no
  // line falls between the two.
  void HandOver(std::atomic<ILogSink*>& current, ILogSink* sink) {
    std::deque<KeptLine> kept;
    {
      std::lock_guard<std::mutex> g(m_);
      current.store(sink);
      // Going back to standard error keeps the lines. Any other sink takes them and leaves an
      // empty deque, so a sink installed after it gets none of them again.
      if (sink != this) kept.swap(kept_);
    }
    for (const KeptLine& k : kept) sink->WriteKept(k.level, k.at, k.source, k.text);
  }

 private:
  std::mutex m_;
  std::deque<KeptLine> kept_;
};

StderrSink g_stderr;
std::atomic<ILogSink*> g_sink{&g_stderr};
std::atomic<bool> g_echo{false};

}  // namespace

void SetLogSink(ILogSink* sink) { g_stderr.HandOver(g_sink, sink ? sink : &g_stderr); }
ILogSink& CurrentLogSink() { return *g_sink.load(); }

void SetLogEcho(bool on) { g_echo.store(on); }
bool LogEcho() { return g_echo.load(); }

bool LogEnabled(int level) { return CurrentLogSink().Enabled(level); }

void LogText(int level, std::string_view source, std::string_view text) {
  ILogSink& s = CurrentLogSink();
  if (s.Enabled(level)) s.Write(level, source, text);
}

void LogF(int level, const char* source, const char* format, ...) {
  ILogSink& s = CurrentLogSink();
  if (!s.Enabled(level)) return;
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  // A null buffer only measures the length. ap2 was copied first because this pass uses up ap.
  // With n of zero or less, the line is still written, with empty text.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap2);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  s.Write(level, source ? source : "", text);
}

}  // namespace relay
