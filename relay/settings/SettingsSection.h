// Section "Parameters" of the relay service's settings store: the registry
// key SOFTWARE\kestrelsoft\mobrelay\CurrentVersion\Parameters under
// HKEY_LOCAL_MACHINE, read as one snapshot with a default for every absent key, and
// written in one atomic replacement. Password fields are kept protected with
// the machine key; a value in the clear is still read.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace relay {

inline constexpr const char* kSettingsSectionName = "Parameters";
inline constexpr const char* kParametersKeyPath = "SOFTWARE\\kestrelsoft\\mobrelay\\CurrentVersion\\Parameters";

class SettingsSection {
 public:
  // Reads the key as it is now; never creates or writes it. An absent key
  // reads as all defaults; an unreadable one too, with one level-1 line. A
  // damaged line of the values file costs only its own value: one level-1
  // line with the file and line number.
  static SettingsSection Open(platform::registry::Root root = platform::registry::HKEY_LOCAL_MACHINE,
                              std::string_view path = kParametersKeyPath);

  // 0, or the store's error when the key could not be read (2: absent).
  long OpenError() const { return openError_; }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  std::string GetString(std::string_view key, std::string_view def) const;
  // A number as stored (signed 32-bit); a string holding a whole number is
  // taken as that number, any other string gives the default.
  int32_t GetInteger(std::string_view key, int32_t def) const;
  // A number: not 0; a string: "T", "Y" (either case) or a number not 0.
  bool GetBoolean(std::string_view key, bool def) const;
  // A password field turned back into the clear; empty when absent. A value
  // protected with another machine's key gives empty, and a level-1 line
  // that names the key (never the value).
  std::string GetPassword(std::string_view key) const;

  // Builders for Store.
  static platform::registry::Value Number(std::string key, int32_t value);
  static platform::registry::Value Boolean(std::string key, bool value);
  static platform::registry::Value Text(std::string key, std::string value);
  // The protected form of a password; false when the machine key cannot be
  // read or created (error says why).
  static bool Password(std::string key, std::string_view clear, platform::registry::Value& out,
                       std::string* error = nullptr);

  // Creates the key when needed and stores every value in one replacement;
  // the store's error (5 when the caller may not write it). The snapshot of
  // this object is updated on success.
  long Store(const std::vector<platform::registry::Value>& values);

 private:
  const platform::registry::Value* Find(std::string_view key) const;

  platform::registry::Root root_ = platform::registry::HKEY_LOCAL_MACHINE;
  std::string path_;
  std::vector<platform::registry::Value> values_;
  long openError_ = 0;
};

}  // namespace relay
