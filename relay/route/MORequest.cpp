/*
 * Turns one MO into a URL-encoded form body and POSTs it to its route's address, in at most two
 * attempts. MORequest converts the text with MOTextToUtf8 and builds the body once with
 * BuildMOFormBody, whose AppendField calls percent-encode each value. It then hands that same body
 * to PostOnce for each attempt. PostOnce opens its own session per call and rewrites the caller's
 * MOResponse from scratch, so only the last attempt's answer remains. MOForwardConfig guards its
 * settings with a mutex, so a reader always copies a whole set.
 */
#include "relay/route/MORequest.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <cstring>
#include <istream>

#include "platform/gbk.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

bool Unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminating null, so without the second test byte 0 would count
  // as unreserved and go out raw instead of as %00.
  return std::strchr("-_.!~*'():@+$,|", c) != nullptr && c != '\0';
}

void AppendField(std::string& body, const char* name, std::string_view value) {
  // Only the first field goes without a separator. Even an empty value leaves "name=" behind, so
  // every later field is joined by '&'.
  if (!body.empty()) body += '&';
  body += name;
  body += '=';
  body += EncodeFormValue(value);
}

// One POST with its own client. True for a 2xx answer that has headers.
bool PostOnce(const std::string& address, const std::string& body, std::chrono::milliseconds timeout,
              MOResponse& out) {
  // Cleared first so nothing from an earlier attempt survives; a failure before any answer leaves
  // the body empty.
  out = MOResponse{};
  std::string url = address.find("://") == std::string::npos ? "http://" + address : address;
  Poco::URI uri;
  try {
    uri = Poco::URI(url);
  } catch (const Poco::Exception& e) {
    out.code = -1;
    out.text = "Invalid address: " + e.displayText();
    return false;
  }
  if (uri.getScheme() != "http" || uri.getHost().empty()) {
    out.code = -1;
    out.text = uri.getHost().empty() ? "Invalid address: no host" : "Unsupported scheme " + uri.getScheme();
    return false;
  }
  std::string path = uri.getPathEtc();
  // getPathEtc keeps the query, so "/mo/in?x=1" goes out as it stands; a bare host gives an empty
  // path, which is sent as "/".
  if (path.empty() || path[0] != '/') path = "/" + path;

  try {
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    // Timespan counts microseconds, so 10000 ms becomes 10,000,000, used alike for connecting,
    // sending and receiving.
    Poco::Timespan t(static_cast<Poco::Timespan::TimeDiff>(timeout.count()) * 1000);
    session.setTimeout(t, t, t);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/x-www-form-urlencoded");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    request.setKeepAlive(false);
    session.sendRequest(request) << body;

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    out.code = static_cast<int32_t>(response.getStatus());
    out.text = response.getReason();
    bool success = out.code >= 200 && out.code <= 299;
    // With a length: that many bytes; without one, to the end of the
    // connection after a success and nothing after a failure.
    if (response.hasContentLength() || success) {
      // read() fails on the last, short chunk, but gcount() still holds its bytes, so the loop
      // condition appends that tail before stopping.
      char buf[4096];
      try {
        while (in.read(buf, sizeof buf) || in.gcount() > 0) out.body.append(buf, static_cast<size_t>(in.gcount()));
      } catch (const Poco::Exception&) {
        // a reply cut short keeps what arrived
      }
    }
    // A status line followed by no header fields leaves response empty, so even a 2xx answer then
    // counts as a failure.
    return success && !response.empty();
  } catch (const Poco::Exception& e) {
    out.code = -1;
    out.text = e.displayText();
    return false;
  } catch (const std::exception& e) {
    out.code = -1;
    out.text = e.what();
    return false;
  }
}

}  // namespace

void MOForwardConfig::Set(MOForwardSettings settings) {
  // Set and Get both take the lock, so a worker's Get never copies a set that is half replaced.
  std::lock_guard<std::mutex> g(mu_);
  settings_ = std::move(settings);
}

MOForwardSettings MOForwardConfig::Get() const {
  std::lock_guard<std::mutex> g(mu_);
  return settings_;
}

std::string EncodeFormValue(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // For example, with 0xE4 the high nibble 14 gives 'E' and the low nibble 4 gives '4', making
      // "%E4".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string MOTextToUtf8(uint8_t msgFmt, const void* text, uint32_t length) {
  const char* p = static_cast<const char*>(text);
  if (!p || length == 0) return {};
  if (msgFmt == 8) {
    // An odd length drops its last byte: 7 bytes give 3 units.
    std::u16string units(length / 2, u'\0');
    std::memcpy(units.data(), p, units.size() * 2);  // little-endian, as handed over
    return platform::Utf16ToUtf8(units);
  }
  if (msgFmt == 16) return std::string(p, length);
  std::u16string units;
  // The conversion is strict: a lead byte without its trail, as in "ok\x81", makes the whole text
  // empty rather than partly converted.
  if (!platform::TryGbkToUtf16(std::string_view(p, length), units)) return {};
  return platform::Utf16ToUtf8(units);
}

std::string BuildMOFormBody(const MOForwardSettings& settings, std::string_view messageUtf8,
                            std::string_view srcTerminalId, std::string_view linkId, std::string_view msgId,
                            const RouteInfo& route) {
  std::string body;
  AppendField(body, "DIALOG.CARRIER_ID", settings.DialogCarrierID);
  // An 8-bit text of the code page on the wire (the settings hold UTF-8);
  // the message itself goes as UTF-8.
  AppendField(body, "DIALOG.CARRIER_NAME", platform::Utf8ToGbk(settings.DialogCarrierNAME));
  AppendField(body, "DIALOG.MESSAGE", messageUtf8);
  AppendField(body, "DIALOG.UMDA", srcTerminalId);
  AppendField(body, "DIALOG.SERVICE_CODE", route.ServiceCode);
  AppendField(body, "DIALOG.TBL_SERVICEID", std::to_string(route.ServiceID));
  AppendField(body, "DIALOG.LINKID", linkId);
  AppendField(body, "DIALOG.MSGID", msgId);
  return body;
}

bool MORequest(const MOForwardSettings& settings, uint8_t msgFmt, const void* text, uint32_t length,
               std::string_view srcTerminalId, std::string_view linkId, std::string_view msgId, const RouteInfo& route,
               MOResponse& response) {
  const std::string body =
      BuildMOFormBody(settings, MOTextToUtf8(msgFmt, text, length), srcTerminalId, linkId, msgId, route);
  bool ok = false;
  // The loop stops at the first success. After two failures, response holds the second attempt's
  // code, reason and body.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogF(kLogError, "MOBRELAY", "MORequest|Postdata %s", body.c_str());
    ok = PostOnce(route.PostInterface, body, settings.MOHTTPQuestTimeout, response);
    if (ok) break;
    LogF(kLogError, "MOBRELAY", "MORequest|Fail HTTP POST failed: %d %s", response.code, response.text.c_str());
  }
  return ok;
}

}  // namespace relay
