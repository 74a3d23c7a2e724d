// Text conversions of the simulator. In memory its texts are GBK, as on the
// wire; what a person reads (the display, the log file, setting.ini) is UTF-8.
#pragma once
#include <string>
#include <string_view>

#include "platform/gbk.h"
#include "platform/ini/TextCut.h"

namespace gwsim {

// Bytes of mixed origin (the library's UTF-8 status texts with GBK message
// content inside its trace) as UTF-8 for the display: well-formed UTF-8 is
// kept, a GBK pair is converted, any other byte becomes '?'. Line ends
// become "\n".
std::string ToDisplayText(std::string_view bytes);

// setting.ini holds UTF-8; the simulator keeps GBK in memory.
using platform::FileTextToGbk;
using platform::GbkToFileText;

// Length of the well-formed UTF-8 sequence starting at bytes[pos], 0 if none.
size_t Utf8SequenceLength(std::string_view bytes, size_t pos);

// Cutting file text to a byte count on a character boundary.
using platform::CutAtCharacter;

}  // namespace gwsim
