// MessageBoxPrintf: a printf-style message box with an OK button and the
// program's title, through the one interceptable message-box function.
#pragma once

namespace gwsim {

inline constexpr char kProgramTitle[] = "gwsim";

// The text is cut to 4191 bytes; GBK arguments are shown as what they spell.
int MessageBoxPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gwsim
