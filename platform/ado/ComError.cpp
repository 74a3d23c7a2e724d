/*
 * Turns an HRESULT into message text, first from a table of known codes and then by a formatted
 * fallback, and builds each ComError's what() text from that message.
 */
#include "platform/ado/ComError.h"

#include <cstdio>

namespace platform::ado {
namespace {

struct Known {
  uint32_t hr;
  const char* text;
};

// The texts the system has for the codes a caller of this layer can meet.
constexpr Known kKnown[] = {
    {0x00000000u, "The operation completed successfully."},
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80070005u, "Access is denied."},
    {0x80070006u, "The handle is invalid."},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80070057u, "The parameter is incorrect."},
};

constexpr uint32_t kFacilityItf = 4;

}  // namespace

std::string HResultMessage(HRESULT hr) {
  const uint32_t u = static_cast<uint32_t>(hr);
  for (const Known& k : kKnown)
    if (k.hr == u) return k.text;
  char buf[64];
  // The facility is bits 16 to 28 and the code is the low 16 bits. For example, 0x80040E14 has
  // facility 4 and code 0xE14, which gives "IDispatch error #3092".
  const uint32_t facility = (u >> 16) & 0x1FFF;
  const uint32_t code = u & 0xFFFF;
  if (facility == kFacilityItf && code >= 0x200) {
    std::snprintf(buf, sizeof buf, "IDispatch error #%d", static_cast<int>(code - 0x200));
  } else {
    // Any other code is printed in hex, as in "Unknown error 0x800A0BB9".
    std::snprintf(buf, sizeof buf, "Unknown error 0x%0lX", static_cast<unsigned long>(u));
  }
  return buf;
}

ComError::ComError(HRESULT hr) : hr_(hr), hasInfo_(false) {
  what_ = HResultMessage(hr_);
}

ComError::ComError(HRESULT hr, std::string source, std::string description)
    : hr_(hr), hasInfo_(true), source_(std::move(source)), description_(std::move(description)) {
  // With error information, what() also carries the description, as in "Unspecified error: "
  // followed by it.
  what_ = HResultMessage(hr_) + ": " + description_;
}

}  // namespace platform::ado
