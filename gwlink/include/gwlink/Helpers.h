// Base64 (for pseudo terminal numbers in the trace), Msg_Id splitting and byte
// reversal, and two small text helpers. None of them keeps state.
#pragma once
#include <cstdint>
#include <string>

#include "gwlink/Export.h"

namespace gwlink {

// RFC 2045 Base64, a line break after every 76 characters.
GWLINK_API std::string Base64Encode(const char* data, int length);
// Skips characters outside the alphabet, stops at the first "="; the result
// ends at the first zero byte among the decoded bytes.
GWLINK_API std::string Base64Decode(const char* text, int length);
// Splits a Msg_Id given as its wire image into MMDDHHMMSS, the six-digit
// gateway code and the 16-bit sequence.
GWLINK_API void ParseMsgid(uint64_t msgId, std::string& time, std::string& ismgCode, int& sequence);
// Reverses the 8 bytes: a Msg_Id value becomes its wire image and back.
GWLINK_API uint64_t hton64(uint64_t value);
// The first `length` bytes (at most 1023) of a fixed-width field, up to the first zero byte.
GWLINK_API std::string GetSubStr(const void* data, int length);
// The local time as YYMMDDHHMMSS.
GWLINK_API std::string GetDateTime();

}  // namespace gwlink
