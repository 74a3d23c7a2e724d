/*
 * Wraps one key of the settings store. Open reads all its values into memory once, the getters
 * look names up ignoring case and convert by stored type, and Store writes values and then rereads
 * the key so later getters see them. A missing key leaves the values empty, so each getter returns
 * its default. Any other open failure also clears the values and is logged.
 */
#include "relay/settings/SettingsSection.h"

#include <cerrno>
#include <cstdlib>

#include "platform/protect/Protect.h"
#include "relay/log/Log.h"

namespace relay {
namespace reg = platform::registry;
namespace {

// Folds only ASCII A–Z, so "LOGLEVEL" matches "LogLevel", while all other bytes must be equal.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts a base-10 number followed only by spaces or tabs: "12 " gives 12, while "12x" and ""
// fail.
bool ParseInteger(const std::string& s, int32_t& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  // Keeps the low 32 bits, so 4294967295 becomes -1 rather than failing. Values outside the long
  // long range set errno and fail above.
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

}  // namespace

SettingsSection SettingsSection::Open(reg::Root root, std::string_view path) {
  SettingsSection s;
  s.root_ = root;
  s.path_ = path;
  reg::Key key;
  long r = reg::Key::Open(root, path, reg::KEY_READ, key);
  std::vector<reg::BadLine> bad;
  // Lines that cannot be read are logged and skipped, while the readable values are kept.
  if (r == reg::error::kSuccess) r = key.ReadAll(s.values_, &bad);
  for (const reg::BadLine& b : bad)
    LogF(kLogSevere, "MOBRELAY", "ERROR|Settings file %s line %d cannot be read, skipped", b.file.c_str(), b.line);
  s.openError_ = r;
  // kFileNotFound means the section does not exist yet; the values are then empty and nothing is
  // logged.
  if (r != reg::error::kSuccess && r != reg::error::kFileNotFound) {
    s.values_.clear();
    LogF(kLogSevere, "MOBRELAY", "ERROR|Settings %s cannot be read (error %ld), defaults used", s.path_.c_str(), r);
  }
  return s;
}

const reg::Value* SettingsSection::Find(std::string_view key) const {
  for (const reg::Value& v : values_)
    if (SameKey(v.name, key)) return &v;
  return nullptr;
}

std::string SettingsSection::GetString(std::string_view key, std::string_view def) const {
  const reg::Value* v = Find(key);
  if (!v) return std::string(def);
  // A DWORD is shown signed, so 0xFFFFFFFF reads as "-1".
  if (v->type == reg::REG_DWORD) return std::to_string(static_cast<int32_t>(v->number));
  return v->text;
}

int32_t SettingsSection::GetInteger(std::string_view key, int32_t def) const {
  const reg::Value* v = Find(key);
  if (!v) return def;
  if (v->type == reg::REG_DWORD) return static_cast<int32_t>(v->number);
  int32_t n = 0;
  return ParseInteger(v->text, n) ? n : def;
}

bool SettingsSection::GetBoolean(std::string_view key, bool def) const {
  const reg::Value* v = Find(key);
  if (!v) return def;
  if (v->type == reg::REG_DWORD) return v->number != 0;
  // Empty text keeps the default. Text starting with T, t, Y or y is true; anything else must
  // parse as a nonzero integer, so "false", "no" and "abc" are all false.
  if (v->text.empty()) return def;
  char c = v->text[0];
  if (c == 'T' || c == 't' || c == 'Y' || c == 'y') return true;
  int32_t n = 0;
  return ParseInteger(v->text, n) && n != 0;
}

std::string SettingsSection::GetPassword(std::string_view key) const {
  const reg::Value* v = Find(key);
  // Only string values are decoded; a DWORD stored under a password key reads as empty.
  if (!v || v->type != reg::REG_SZ) return {};
  std::string clear;
  if (platform::protect::Unprotect(platform::protect::Scope::Machine, v->text, clear) ==
      platform::protect::Result::Failed) {
    LogF(kLogSevere, "MOBRELAY", "ERROR|Settings value %.*s cannot be decoded with this machine's key",
         static_cast<int>(key.size()), key.data());
    return {};
  }
  return clear;
}

// A negative number is stored as its 32-bit pattern, which GetInteger casts back to the same
// value.
reg::Value SettingsSection::Number(std::string key, int32_t value) {
  return reg::Value::Dword(std::move(key), static_cast<uint32_t>(value));
}

reg::Value SettingsSection::Boolean(std::string key, bool value) {
  return reg::Value::Dword(std::move(key), value ? 1u : 0u);
}

reg::Value SettingsSection::Text(std::string key, std::string value) {
  return reg::Value::String(std::move(key), std::move(value));
}

bool SettingsSection::Password(std::string key, std::string_view clear, reg::Value& out, std::string* error) {
  std::string stored;
  if (!platform::protect::Protect(platform::protect::Scope::Machine, clear, stored, error)) return false;
  out = reg::Value::String(std::move(key), std::move(stored));
  return true;
}

long SettingsSection::Store(const std::vector<reg::Value>& values) {
  reg::Key key;
  // Create also makes a key that Open found missing, so Store works on a new section.
  long r = reg::Key::Create(root_, path_, key);
  if (r == reg::error::kSuccess) r = key.SetValues(values);
  if (r == reg::error::kSuccess) {
    std::vector<reg::Value> now;
    // If the reread fails the old cache stays, but openError_ is still reset, since the write
    // succeeded.
    if (key.ReadAll(now) == reg::error::kSuccess) values_ = std::move(now);
    openError_ = 0;
  }
  return r;
}

}  // namespace relay
