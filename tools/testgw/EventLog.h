// Event lines of the test gateway: "KIND\tkey=value\t...", written whole to
// standard output and, when given, appended to the events file, flushed per line.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace testgw {

// Builds one line; values are escaped so a line stays one line of printable ASCII.
class EventLine {
 public:
  explicit EventLine(const char* kind) : m_text(kind) {}
  EventLine& Add(const char* key, const std::string& value);
  EventLine& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
  EventLine& Add(const char* key, uint64_t value) { return Add(key, std::to_string(value)); }
  EventLine& Add(const char* key, uint32_t value) { return Add(key, uint64_t{value}); }
  EventLine& Add(const char* key, int value) { return Add(key, std::to_string(value)); }
  EventLine& Add(const char* key, unsigned char value) { return Add(key, uint64_t{value}); }
  // A value the caller has already escaped (a list joined by commas).
  EventLine& AddRaw(const char* key, const std::string& value);
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

// Bytes outside printable ASCII, and the backslash, tab and comma, as \xNN.
std::string EscapeText(const std::string& s);
std::string HexText(const uint8_t* p, size_t n);

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens the events file for appending; false with the system's reason.
  bool OpenFile(const std::string& path, std::string* error);
  void Write(const EventLine& line) { Write(line.Text()); }
  void Write(const std::string& line);
  // Standard output only (the PORT line).
  void WriteStdout(const std::string& line);

 private:
  std::mutex m_lock;
  std::FILE* m_file = nullptr;
};

}  // namespace testgw
