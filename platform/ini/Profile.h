// Profile (INI) files with the semantics the dialog programs rely on: a
// missing file, section or key gives the default; a value is cut to the
// caller's buffer; a write creates the file and the section and replaces a
// value in its own line; sections and keys are found without regard to case.
// Texts are bytes as stored (the callers keep GBK in them).
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// The value, cut to bufferSize - 1 bytes (the Windows call's buffer less its
// terminator); the default when the file, section or key is missing.
std::string GetPrivateProfileString(const std::string& section, const std::string& key, const std::string& def,
                                    size_t bufferSize, const std::string& path);
// The number that the value's leading decimal digits give (a leading '-'
// allowed); the default when the key is missing; 0 for a value without digits.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int def, const std::string& path);
// A text value of a settings file: as GetPrivateProfileString, but a value
// longer than bufferSize - 1 bytes is cut on a character boundary of the
// file's text (platform/ini/TextCut.h), never inside a character.
std::string GetProfileText(const std::string& section, const std::string& key, const std::string& def,
                           size_t bufferSize, const std::string& path);
// Writes key=value in the section, creating file and section when missing.
// False when the file cannot be written.
bool WritePrivateProfileString(const std::string& section, const std::string& key, const std::string& value,
                               const std::string& path);

}  // namespace platform
