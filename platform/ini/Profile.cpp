/*
 * Reads and writes INI files by loading every line of the file on each call, with nothing cached.
 * Reads go through Find, which scans for the first matching key. GetProfileText and
 * GetPrivateProfileString then cut the value to the caller's buffer, and GetPrivateProfileInt
 * parses it. WritePrivateProfileString edits the line list in memory and replaces the whole file
 * through a temporary file and a rename.
 */
#include "platform/ini/Profile.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/ini/TextCut.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // getline drops only the '\n', so CRLF lines lose their '\r' here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

// "[name]" -> name; empty when the line is no section header.
bool SectionOf(const std::string& line, std::string& name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  // "[ a ]x" gives "a": text after the first ']' is ignored, and "[]" gives an empty name.
  name = Trim(t.substr(1, close - 1));
  return true;
}

bool KeyOf(const std::string& line, std::string& key, std::string& value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  // A value in matching quotes loses them, as the Windows reader does.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return true;
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool Find(const std::string& path, const std::string& section, const std::string& key, std::string& value) {
  std::vector<std::string> lines;
  if (!ReadLines(path, lines)) return false;
  bool in = false;
  for (const std::string& l : lines) {
    std::string name, k, v;
    if (SectionOf(l, name)) {
      in = Same(name, section);
      continue;
    }
    if (in && KeyOf(l, k, v) && Same(k, key)) {
      value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string GetProfileText(const std::string& section, const std::string& key, const std::string& def,
                           size_t bufferSize, const std::string& path) {
  if (bufferSize == 0) return {};
  // npos asks for no cut here, so only CutAtCharacter shortens the value, and never inside a
  // character.
  std::string whole = GetPrivateProfileString(section, key, def, std::string::npos, path);
  return std::string(CutAtCharacter(whole, bufferSize - 1));
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key, const std::string& def,
                                    size_t bufferSize, const std::string& path) {
  std::string v;
  // The default is cut like a stored value; a buffer of 1 gives "" and 1000 gives at most 999
  // bytes.
  if (!Find(path, section, key, v)) v = def;
  if (bufferSize == 0) return {};
  if (v.size() > bufferSize - 1) v.resize(bufferSize - 1);
  return v;
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int def, const std::string& path) {
  std::string v;
  if (!Find(path, section, key, v)) return def;
  size_t i = 0;
  bool neg = false;
  // Only '-' is taken as a sign; the value is already trimmed by KeyOf.
  if (i < v.size() && v[i] == '-') {
    neg = true;
    ++i;
  }
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    // Clamped after each digit so n cannot overflow: "-99999999999" gives -2147483647.
    if (n > 0x7FFFFFFFLL) n = 0x7FFFFFFFLL;
  }
  return static_cast<int>(neg ? -n : n);
}

bool WritePrivateProfileString(const std::string& section, const std::string& key, const std::string& value,
                               const std::string& path) {
  std::vector<std::string> lines;
  // A missing file leaves the list empty, so the write creates the file.
  ReadLines(path, lines);
  bool in = false, written = false;
  // Inserting after the last non-blank line keeps blank lines between sections after the new key.
  size_t sectionEnd = std::string::npos;  // line after the section's last key line
  for (size_t i = 0; i < lines.size() && !written; ++i) {
    std::string name, k, v;
    if (SectionOf(lines[i], name)) {
      // Only the first section of the name takes the write; the loop stops at the next header.
      if (in) break;
      in = Same(name, section);
      if (in) sectionEnd = i + 1;
      continue;
    }
    if (!in) continue;
    if (KeyOf(lines[i], k, v) && Same(k, key)) {
      // Keeps the file's own spelling of the key, so writing "DataSource" into "datasource=dsn1"
      // gives "datasource=dsn2".
      lines[i] = k + "=" + value;
      written = true;
    } else if (!Trim(lines[i]).empty()) {
      sectionEnd = i + 1;
    }
  }
  if (!written) {
    if (sectionEnd == std::string::npos) {
      lines.push_back("[" + section + "]");
      lines.push_back(key + "=" + value);
    } else {
      lines.insert(lines.begin() + static_cast<long>(sectionEnd), key + "=" + value);
    }
  }
  // Named with the process id beside the target, so the rename stays in the same folder and
  // readers see either the old file or the new one.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Every line is written with CRLF, whatever the file used before.
    for (const std::string& l : lines) out << l << "\r\n";
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
