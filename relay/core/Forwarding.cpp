// The service's side of MO forwarding: route lookup and the POST.
#include "relay/core/Mobrelay.h"

namespace relay {

bool MOBRELAY::GetRouteInfo(const char* destId, RouteInfo* route) {
  // A null destId is looked up as an empty string, and the route table's answer is returned as is.
  return m_routes.GetRouteInfo(destId ? destId : "", *route);
}

bool MOBRELAY::MORequest(uint8_t msgFmt, const uint8_t* text, uint32_t length, const char* srcTerminalId,
                         const char* linkId, const char* msgIdText, const RouteInfo& route, int32_t* responseCode,
                         std::string* responseText, std::string* replyBody) {
  MOResponse response;
  // Null strings are passed as empty ones, together with the forwarding settings the last
  // Initialise set.
  bool ok = relay::MORequest(m_forward.Get(), msgFmt, text, length, srcTerminalId ? srcTerminalId : "",
                             linkId ? linkId : "", msgIdText ? msgIdText : "", route, response);
  *responseCode = response.code;
  *responseText = response.text;
  *replyBody = response.body;
  // The outputs are filled from the response whether or not the request succeeded.
  return ok;
}

}  // namespace relay
