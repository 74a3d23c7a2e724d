// The one way every text of the simulator goes: LogEvent formats it and
// queues it, the display thread LogSystemEvent appends it to the main
// dialog's display, and the display spills into the daily log file in
// chunks once it holds 20480 characters.
#pragma once
#include <cstddef>
#include <string>

namespace gwsim {

inline constexpr size_t kLogEventBuffer = 20480;
inline constexpr size_t kDisplaySpillLength = 20480;
inline constexpr size_t kDisplayReadLimit = 30719;

// printf-style; callable from any thread; dropped when no queue exists or
// 10000 texts wait. Also the library's log callback.
void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The display: the main dialog's multi-line edit. Lengths count characters
// as the display does; texts are UTF-8. The display thread calls it from
// its own thread.
class IDisplay {
 public:
  virtual ~IDisplay() = default;
  virtual size_t Length() = 0;
  virtual std::string Text(size_t maxChars) = 0;
  // Caret after the last character, scrolled into view, the text put there.
  virtual void Append(const std::string& text) = 0;
  virtual void Clear() = 0;
  // Called on the window thread while it waits for the display thread, so
  // that a display which hands its work to the window thread is served.
  virtual void Pump() {}
};

void RegisterDisplay(IDisplay* display);
IDisplay* RegisteredDisplay();

// Appends one queued text, spilling the display to the log file first when
// it already holds kDisplaySpillLength characters.
void ShowText(IDisplay& display, const std::string& queued);

// Gateway start: clears the stop flag and creates the queue.
void CreateDisplayQueue();
// Gateway stop: raises the stop flag, which the display thread tests before each text.
void SetDisplayStopFlag();
// Wakes the display thread for its end.
void SignalDisplayStop();
// Starts the display thread unless one is running.
bool StartLogSystemEvent();
// Waits up to 3000 ms for the display thread; false when it had to be
// abandoned (exit code 199).
bool WaitLogSystemEventEnd();
// Shows what is still queued (the stop's own texts among them), then frees the queue.
void CloseDisplayQueue();
// Writes the display's text (at most 30719 characters) to the log file as one line.
void SpillDisplayToLogFile();

// Tests: texts waiting, and the display thread's exit code (-1 while it runs or never ran).
size_t QueuedTexts();
int LogSystemEventExitCode();

}  // namespace gwsim
