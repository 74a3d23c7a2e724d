// Small helpers of the end-to-end tests: condition waits with generous
// time-outs, a temporary folder per test, free loopback ports, files,
// hexadecimal and GBK texts.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

using namespace std::chrono_literals;

// Generous bounds: conditions are awaited, never slept for.
inline constexpr std::chrono::milliseconds kWait = 30s;
inline constexpr std::chrono::milliseconds kLongWait = 90s;

// Tests `done` until it holds or the time-out passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait,
                      std::chrono::milliseconds step = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Clears `running` and joins `t` on every way out of a scope: a failed
// assertion must not leave a joinable thread behind (that ends the program).
struct JoinOnExit {
  std::atomic<bool>& running;
  std::thread& t;
  ~JoinOnExit() {
    running = false;
    if (t.joinable()) t.join();
  }
};

// A fresh folder under TMPDIR (or /tmp), removed by the destructor unless
// Keep() was called (a failed test keeps its files for a look).
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// A port on 127.0.0.1 that the kernel chose and that was free a moment ago.
uint16_t FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool PortAnswers(uint16_t port);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
int CountOccurrences(std::string_view text, std::string_view what);

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);
// Event values of the test gateway: \xNN back into bytes.
std::string UnescapeEvent(std::string_view text);

// GBK bytes of a UTF-8 text, and UCS-2 big-endian bytes of it.
std::string Gbk(std::string_view utf8);
std::string Ucs2Be(std::string_view utf8);

}  // namespace e2e
