/*
 * Formats and writes the gateway's event lines: EscapeText and HexText turn values into printable
 * ASCII, EventLine appends tab-separated key=value pairs, and EventLog writes each finished line
 * under one mutex to the optional events file and to standard output, flushing both.
 */
#include "tools/testgw/EventLog.h"

#include <cerrno>
#include <cstring>

namespace testgw {

std::string EscapeText(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Control bytes (tab included), DEL and above, backslash and comma become \xNN in lower-case
    // hex: a comma becomes \x2c and byte 0xE5 becomes \xe5, so commas stay free for joining lists.
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == ',') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HexText(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

EventLine& EventLine::Add(const char* key, const std::string& value) {
  m_text += '\t';
  m_text += key;
  m_text += '=';
  m_text += EscapeText(value);
  return *this;
}

EventLine& EventLine::AddRaw(const char* key, const std::string& value) {
  m_text += '\t';
  m_text += key;
  m_text += '=';
  m_text += value;
  return *this;
}

EventLog::~EventLog() {
  if (m_file) std::fclose(m_file);
}

bool EventLog::OpenFile(const std::string& path, std::string* error) {
  // The file is opened before the lock is taken; on success it replaces, and closes, any file
  // opened earlier.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (m_file) std::fclose(m_file);
  m_file = f;
  return true;
}

void EventLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> g(m_lock);
  // The file first: whoever sees a line on standard output finds it in the file.
  if (m_file) {
    std::fputs(line.c_str(), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
  }
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void EventLog::WriteStdout(const std::string& line) {
  std::lock_guard<std::mutex> g(m_lock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace testgw
