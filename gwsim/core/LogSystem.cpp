#include "gwsim/core/LogSystem.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "gwsim/core/LogFile.h"
#include "gwsim/core/MsgQueue.h"
#include "gwsim/core/Text.h"

namespace gwsim {
namespace {

constexpr auto kDisplayThreadWait = std::chrono::milliseconds(3000);
constexpr int kExitStopped = 10;   // ended by the stop signal
constexpr int kExitAbandoned = 199;

// The queue exists from gateway start to stop; library threads may still log
// after the stop, so it is only reached through this lock.
std::mutex g_queueLock;
std::shared_ptr<CMsgQueue> g_queue;

std::atomic<IDisplay*> g_display{nullptr};
std::atomic<bool> g_stopFlag{false};

struct ThreadState {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  int exitCode = -1;

  void Finish(int code) {
    {
      std::lock_guard<std::mutex> g(lock);
      done = true;
      exitCode = code;
    }
    ended.notify_all();
  }
};

std::mutex g_threadLock;
std::thread g_thread;
std::shared_ptr<ThreadState> g_threadState;
std::atomic<int> g_lastExitCode{-1};
bool g_abandoned = false;  // under g_threadLock

std::shared_ptr<CMsgQueue> CurrentQueue() {
  std::lock_guard<std::mutex> g(g_queueLock);
  return g_queue;
}

void LogSystemEvent(std::shared_ptr<CMsgQueue> queue, IDisplay* display, std::shared_ptr<ThreadState> state) {
  int code = 0;
  if (display != nullptr && queue != nullptr) {
    try {
      while (!g_stopFlag.load()) {
        std::string text;
        if (!queue->Pop(text)) {
          code = kExitStopped;
          break;
        }
        ShowText(*display, text);
      }
    } catch (...) {
      code = 0;  // an exception ends the loop quietly
    }
  }
  g_lastExitCode = code;
  state->Finish(code);
}

}  // namespace

void LogEvent(const char* format, ...) {
  char buffer[kLogEventBuffer] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string text(buffer);
  text += '\n';
  if (auto queue = CurrentQueue()) queue->Push(std::move(text));
}

void RegisterDisplay(IDisplay* display) { g_display = display; }
IDisplay* RegisteredDisplay() { return g_display.load(); }

void ShowText(IDisplay& display, const std::string& queued) {
  std::string text = ToDisplayText(queued);
  // LogEvent ends every text with a line feed; a text that ends its line
  // itself keeps one line end, so the display shows one line per text.
  if (text.ends_with("\n\n") && queued.ends_with('\n')) text.pop_back();
  if (display.Length() >= kDisplaySpillLength) {
    std::string all = display.Text(kDisplayReadLimit);
    WriteLogFile(all);
    display.Clear();
  }
  display.Append(text);
}

void CreateDisplayQueue() {
  g_stopFlag = false;
  std::lock_guard<std::mutex> g(g_queueLock);
  g_queue = std::make_shared<CMsgQueue>();
}

void SetDisplayStopFlag() { g_stopFlag = true; }

void SignalDisplayStop() {
  if (auto queue = CurrentQueue()) queue->SignalStop();
}

bool StartLogSystemEvent() {
  try {
    std::lock_guard<std::mutex> g(g_threadLock);
    if (g_thread.joinable()) {
      {
        std::lock_guard<std::mutex> s(g_threadState->lock);
        if (!g_threadState->done) return true;  // still running
      }
      g_thread.join();
    }
    auto state = std::make_shared<ThreadState>();
    try {
      g_thread = std::thread(LogSystemEvent, CurrentQueue(), RegisteredDisplay(), state);
    } catch (const std::system_error&) {
      LogEvent("模块启动失败(LogSystemEvent)\r\n");
      return false;
    }
    g_threadState = state;
    g_lastExitCode = -1;
    g_abandoned = false;
  } catch (...) {
    LogEvent("启动模块失败.\r\n");
    return false;
  }
  LogEvent("LogSystemEvent模块启动.\r\n");
  return true;
}

bool WaitLogSystemEventEnd() {
  try {
    std::lock_guard<std::mutex> g(g_threadLock);
    if (!g_thread.joinable()) return true;
    auto deadline = std::chrono::steady_clock::now() + kDisplayThreadWait;
    for (;;) {
      {
        std::unique_lock<std::mutex> s(g_threadState->lock);
        if (g_threadState->ended.wait_for(s, std::chrono::milliseconds(10), [] { return g_threadState->done; }))
          break;
      }
      // The display thread may be waiting for the window thread: serve it.
      if (IDisplay* d = RegisteredDisplay()) d->Pump();
      if (std::chrono::steady_clock::now() >= deadline) {
        // Threads cannot be ended from outside: it is left to end by itself,
        // holding its own references to the queue.
        g_thread.detach();
        g_abandoned = true;
        g_lastExitCode = kExitAbandoned;
        LogEvent("log 模块被强制终止.\r\n");
        return false;
      }
    }
    g_thread.join();
    return true;
  } catch (...) {
    LogEvent("等待模块结束失败.");
    return true;
  }
}

void CloseDisplayQueue() {
  std::shared_ptr<CMsgQueue> queue;
  {
    std::lock_guard<std::mutex> g(g_queueLock);
    queue.swap(g_queue);
  }
  if (!queue) return;
  bool threadEnded;
  {
    std::lock_guard<std::mutex> g(g_threadLock);
    threadEnded = !g_thread.joinable() && !g_abandoned;
  }
  IDisplay* display = RegisteredDisplay();
  if (display != nullptr && threadEnded) {
    std::string text;
    while (queue->TryPop(text)) ShowText(*display, text);
  }
  queue->Close();
}

void SpillDisplayToLogFile() {
  if (IDisplay* d = RegisteredDisplay()) WriteLogFile(d->Text(kDisplayReadLimit));
}

size_t QueuedTexts() {
  auto queue = CurrentQueue();
  return queue ? queue->Waiting() : 0;
}

int LogSystemEventExitCode() { return g_lastExitCode.load(); }

}  // namespace gwsim
