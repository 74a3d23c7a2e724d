/*
 * Text and number helpers shared by the codec and the trace: Base64 encoding and decoding over a
 * 64-character alphabet, reversal of a Msg_Id's byte order and splitting of its value into time,
 * code and sequence, a bounded copy of a fixed-width field into a string, and the local time as
 * twelve digits. The functions keep no state; Base64Decode reads each character through
 * AlphabetValue, the inverse of kAlphabet's positions.
 */
#include "gwlink/Helpers.h"

#include <cstdio>
#include <cstring>

#include "platform/localtime.h"

namespace gwlink {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 19;  // 76 characters

// A character's 6-bit value, or -1 for one outside the alphabet, which Base64Decode skips.
int AlphabetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Encodes each three bytes as four characters, adding "\r\n" after every 19th group; a tail of one
// or two bytes is padded with "==" or "=". A null pointer or non-positive length gives an empty
// string.
std::string Base64Encode(const char* data, int length) {
  std::string out;
  if (data == nullptr || length <= 0) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // Four characters per 3 bytes, two per 57-byte line, four for the padded tail.
  out.reserve(static_cast<size_t>(length) / 3 * 4 + static_cast<size_t>(length) / 57 * 2 + 4);
  int i = 0;
  int groups = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
    if (++groups % kGroupsPerLine == 0) out += "\r\n";
  }
  int rest = length - i;
  // For "Ma" the rest is two bytes: v is 0x4D6100, giving "TWE" and one "=".
  if (rest == 1) {
    unsigned v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

// Reads up to length characters, stopping early at a zero or the first "=", and turns each four
// alphabet characters into three bytes. A last group of 2 or 3 characters yields 1 or 2 bytes; a
// single leftover character is dropped.
std::string Base64Decode(const char* text, int length) {
  std::string bytes;
  if (text == nullptr) return bytes;
  unsigned quad[4];
  int n = 0;
  for (int i = 0; i < length && text[i] != '\0' && text[i] != '='; ++i) {
    int v = AlphabetValue(static_cast<unsigned char>(text[i]));
    if (v < 0) continue;  // line breaks and other foreign characters
    quad[n++] = static_cast<unsigned>(v);
    if (n == 4) {
      unsigned w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      bytes += static_cast<char>((w >> 16) & 0xFF);
      bytes += static_cast<char>((w >> 8) & 0xFF);
      bytes += static_cast<char>(w & 0xFF);
      n = 0;
    }
  }
  if (n >= 2) {
    unsigned w = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
    bytes += static_cast<char>((w >> 16) & 0xFF);
    if (n == 3) bytes += static_cast<char>((w >> 8) & 0xFF);
  }
  // A text result: it ends at the first zero byte.
  size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

uint64_t hton64(uint64_t value) { return __builtin_bswap64(value); }

// Reverses the Msg_Id's byte order, then splits the value: bits 60-63 month, 55-59 day, 50-54
// hour, 44-49 minute, 38-43 second, printed as ten digits; bits 16-37 as a code of at least six
// digits; the low 16 bits as the sequence.
void ParseMsgid(uint64_t msgId, std::string& time, std::string& ismgCode, int& sequence) {
  uint64_t v = hton64(msgId);
  unsigned month = static_cast<unsigned>((v >> 60) & 0xF);
  unsigned day = static_cast<unsigned>((v >> 55) & 0x1F);
  unsigned hour = static_cast<unsigned>((v >> 50) & 0x1F);
  unsigned minute = static_cast<unsigned>((v >> 44) & 0x3F);
  unsigned second = static_cast<unsigned>((v >> 38) & 0x3F);
  unsigned code = static_cast<unsigned>((v >> 16) & 0x3FFFFF);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u%02u%02u%02u%02u", month, day, hour, minute, second);
  time = buf;
  std::snprintf(buf, sizeof buf, "%06u", code);
  ismgCode = buf;
  sequence = static_cast<int>(v & 0xFFFF);
}

// Copies at most 1023 bytes into a zeroed buffer, so a terminator always follows, and returns the
// text up to the first zero byte; null or a non-positive length gives an empty string.
std::string GetSubStr(const void* data, int length) {
  char buf[1024] = {0};
  if (data == nullptr || length <= 0) return std::string();
  size_t n = length > 1023 ? 1023 : static_cast<size_t>(length);
  std::memcpy(buf, data, n);
  return std::string(buf);
}

// Local time as yymmddhhmmss, with the year cut to its last two digits.
std::string GetDateTime() {
  platform::LocalTime t = platform::GetLocalTime();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

}  // namespace gwlink
