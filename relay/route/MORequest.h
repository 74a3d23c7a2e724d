// Posting one MO to its route's PostInterface as the form fields
// DIALOG.CARRIER_ID, DIALOG.CARRIER_NAME, DIALOG.MESSAGE (the text in UTF-8),
// DIALOG.UMDA, DIALOG.SERVICE_CODE, DIALOG.TBL_SERVICEID, DIALOG.LINKID and
// DIALOG.MSGID, each value percent-encoded, in at most two attempts.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/route/RouteInfo.h"

namespace relay {

// The settings a forwarding reads (a copy per MO).
struct MOForwardSettings {
  std::string DialogCarrierID;
  std::string DialogCarrierNAME;
  std::chrono::milliseconds MOHTTPQuestTimeout{10000};
  bool EnableHTTPClient = false;
};

// The service's copy, replaced by each initialisation while MO workers read
// it: never a text half replaced.
class MOForwardConfig {
 public:
  void Set(MOForwardSettings settings);
  MOForwardSettings Get() const;

 private:
  mutable std::mutex mu_;
  MOForwardSettings settings_;
};

// What the last attempt brought back. The code is the HTTP status, or -1
// when no answer came (no connection, time-out, an address that cannot be
// used), the text then saying why.
struct MOResponse {
  int32_t code = 0;
  std::string text;
  std::string body;
};

// Every byte that is not an ASCII letter or digit or one of
// - _ . ! ~ * ' ( ) : @ + $ , | becomes %XX (upper-case hexadecimal).
std::string EncodeFormValue(std::string_view bytes);

// The MO text in UTF-8 by its message format: 8 UTF-16 little-endian
// (length / 2 units), 16 UTF-8 as it is, any other the ANSI code page
// (GBK), strictly. Empty when the text cannot be converted.
std::string MOTextToUtf8(uint8_t msgFmt, const void* text, uint32_t length);

std::string BuildMOFormBody(const MOForwardSettings& settings, std::string_view messageUtf8,
                            std::string_view srcTerminalId, std::string_view linkId, std::string_view msgId,
                            const RouteInfo& route);

// Logs "MORequest|Postdata " + the body before each attempt (level 2) and
// "MORequest|Fail HTTP POST failed: <code> <text>" after each failed one. An
// attempt fails without a 2xx answer or when the answer has no header at
// all. Returns the last attempt's result.
bool MORequest(const MOForwardSettings& settings, uint8_t msgFmt, const void* text, uint32_t length,
               std::string_view srcTerminalId, std::string_view linkId, std::string_view msgId, const RouteInfo& route,
               MOResponse& response);

}  // namespace relay
