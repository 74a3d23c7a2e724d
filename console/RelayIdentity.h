// What the console relies on about the relay service: its name, executable,
// settings key and log file.
#pragma once

namespace console {

inline constexpr const char* kServiceName = "mobrelay";  // service and display name
inline constexpr const char* kRelayExecutable = "mobrelay";  // beside the console
inline constexpr const char* kSettingsKeyFormat = "Software\\kestrelsoft\\%s\\CurrentVersion\\Parameters";
inline constexpr const char* kLogFileName = "mobrelay.log";

}  // namespace console
