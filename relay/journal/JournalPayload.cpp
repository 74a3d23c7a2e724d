/*
 * Builds and reads the small payloads the MT side journals: decimal fields, each followed by a
 * space, with an outcome's message id appended last as free text.
 */
#include "relay/journal/JournalPayload.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>

namespace relay {
namespace {

// "<v1> <v2> ... " (each value followed by a space).
std::string Fields(std::initializer_list<uint32_t> values) {
  // Three fields of at most 10 digits, each with its space, need 33 characters. Stopping to_chars
  // one short of the end leaves room for the space.
  char buf[64];
  char* p = buf;
  for (uint32_t v : values) {
    p = std::to_chars(p, buf + sizeof buf - 1, v).ptr;
    *p++ = ' ';
  }
  return std::string(buf, p);
}

}  // namespace

std::string MarkPayload(uint32_t submitId, uint32_t msgFmt, uint32_t segments) {
  return Fields({submitId, msgFmt, segments});
}
bool ParseMark(const std::string& p, uint32_t& submitId, uint32_t& msgFmt, uint32_t& segments) {
  return std::sscanf(p.c_str(), "%u %u %u", &submitId, &msgFmt, &segments) == 3;
}
std::string SentPayload(uint32_t submitId) { return Fields({submitId}); }
bool ParseSent(const std::string& p, uint32_t& submitId) { return std::sscanf(p.c_str(), "%u", &submitId) == 1; }
std::string OutcomePayload(uint32_t submitId, const std::string& msgId, uint32_t result) {
  return Fields({submitId, result}) + msgId;
}
bool ParseOutcome(const std::string& p, uint32_t& submitId, std::string& msgId, uint32_t& result) {
  int used = 0;
  // %n records how far the parse got, trailing spaces included, so everything after that becomes
  // msgId: "7 0 abc" gives "abc".
  if (std::sscanf(p.c_str(), "%u %u %n", &submitId, &result, &used) < 2) return false;
  msgId = p.substr(static_cast<size_t>(used));
  return true;
}

}  // namespace relay
