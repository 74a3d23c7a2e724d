/*
 * Serves the configuration form. A GET reads the stored section into RelaySettings and renders one
 * table row per entry of ParameterFields(), with this page's token in a hidden field. A POST is
 * read up to a size cap and parsed, then checked for origin, token and field presence. Each field
 * is validated against the current values before anything is written, and all values go to
 * SettingsSection::Store in one call, so a single refused field leaves the section untouched.
 * After a successful store the connection is closed and onStored is queued through the request
 * context to run once that connection ends.
 */
#include "relay/web/ConfigPage.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "relay/log/Log.h"
#include "relay/settings/ParameterFields.h"
#include "relay/settings/RelaySettings.h"

namespace relay {
namespace {

// Cap on a posted form body, 65536 bytes. It is checked against a declared Content-Length and
// again while reading, because a body without a declared length only shows its size as it arrives.
constexpr std::streamsize kMaxFormBytes = 64 * 1024;

// 32 random bytes from OpenSSL become 64 lowercase hex characters, high nibble first: the byte
// 0xA7 gives "a7". When no random bytes are available it throws instead, and since token_ is built
// from this call, the ConfigPage constructor throws with it.
std::string NewToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the form token");
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += kHex[c >> 4];
    t += kHex[c & 0x0F];
  }
  return t;
}

// Lower-cases byte by byte; the unsigned char cast keeps bytes above 0x7F from reaching tolower as
// negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host[:port] of an absolute address, lower case; empty when there is none.
std::string AuthorityOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  return Lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// A POST must come from a page of this server where the browser says where
// it comes from: Origin first, else Referer; with neither the token decides.
bool SameOrigin(const Poco::Net::HTTPServerRequest& request) {
  // The Host header is the reference, port included. A page served on another port therefore
  // counts as another origin, and an empty Host refuses any request that sends Origin or Referer.
  const std::string host = Lower(request.getHost());
  if (request.has("Origin")) return !host.empty() && AuthorityOf(request.get("Origin")) == host;
  if (request.has("Referer")) return !host.empty() && AuthorityOf(request.get("Referer")) == host;
  return true;
}

// Every page goes out with an exact Content-Length and no-store, so caches do not keep a rendered
// form together with its token.
void SendHtml(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& html) {
  response.setStatusAndReason(status);
  response.setContentType("text/html; charset=utf-8");
  response.set("Cache-Control", "no-store");
  response.setContentLength(static_cast<std::streamsize>(html.size()));
  response.send() << html;
}

// Accepts only blanks around an optional sign and at least one digit. The 12-character cap keeps
// strtoll well inside long long, and the range check then rejects anything outside int32. " -42 "
// gives -42; "+", "1e3" and "3000000000" give false and leave out unchanged.
bool ParseInteger(const std::string& text, int32_t& out) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  std::string t = text.substr(b, e - b + 1);
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i >= t.size() || t.size() > 12) return false;
  for (size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return false;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Builds one input element per field kind, reading its value through the member pointer the field
// holds into RelaySettings. Text values are escaped, numbers carry the field's min and max for the
// browser, and a checkbox posts TRUE only when ticked.
std::string InputFor(const ParameterField& f, const RelaySettings& s) {
  std::string name = HtmlEscape(f.key);
  switch (f.kind) {
    case FieldKind::Integer:
      return "<input type=\"number\" name=\"" + name + "\" value=\"" + std::to_string(s.*f.number) + "\" min=\"" +
             std::to_string(f.min) + "\" max=\"" + std::to_string(f.max) + "\" size=\"10\">";
    case FieldKind::Text:
      return "<input type=\"text\" name=\"" + name + "\" value=\"" + HtmlEscape(s.*f.text) + "\" size=\"" +
             std::to_string(f.width) + "\">";
    case FieldKind::Password:
      // The stored password is never sent back; an empty field keeps it.
      return "<input type=\"password\" name=\"" + name + "\" value=\"\" size=\"" + std::to_string(f.width) +
             "\" autocomplete=\"new-password\">";
    case FieldKind::CheckBox:
      return "<input type=\"checkbox\" name=\"" + name + "\" value=\"TRUE\"" + (s.*f.flag ? " checked" : "") + ">";
  }
  return {};
}

}  // namespace

// Builds a throwaway POST request that carries only the content type, so HTMLForm decodes the body
// exactly as it would a real request. A malformed body makes Poco throw, which becomes false. The
// has() check is what keeps the first value of a repeated name.
bool ParseFormFields(const std::string& contentType, const std::string& body, Poco::Net::NameValueCollection& fields) {
  try {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType(contentType);
    std::istringstream bodyStream(body);
    Poco::Net::HTMLForm form(request, bodyStream);
    for (const auto& [name, value] : form)
      if (!fields.has(name)) fields.add(name, value);
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// The token is fixed for the life of this object, so every form it renders embeds the same value.
ConfigPage::ConfigPage(Options options) : options_(std::move(options)), token_(NewToken()) {}

// The length is compared first because CRYPTO_memcmp compares a fixed count. Its constant time
// keeps the response timing from showing how many leading characters matched.
bool ConfigPage::TokenMatches(const std::string& token) const {
  return token.size() == token_.size() && CRYPTO_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

// Reads the section on every render, so the form shows the values stored at the time of the
// request.
std::string ConfigPage::RenderForm() const {
  SettingsSection section = SettingsSection::Open(options_.root, options_.keyPath);
  RelaySettings s = ReadRelaySettings(section, options_.defaultLogLevel);
  std::string html = PageHead(options_.product, "配置参数", "help.gif");
  html += "<form method=\"POST\" action=\"Parameters\" accept-charset=\"UTF-8\">\r\n";
  html += "<input type=\"hidden\" name=\"";
  html += kFormTokenField;
  html += "\" value=\"" + token_ + "\">\r\n<table>\r\n";
  // Rows follow ParameterFields() order, the same order in which Post checks and stores the
  // fields.
  for (const ParameterField& f : ParameterFields()) {
    html += "<tr><td align=\"right\">";
    html += HtmlEscape(f.key);
    html += "</td><td>";
    html += InputFor(f, s);
    html += "</td><td>";
    html += HtmlEscape(f.units);
    html += "</td><td>";
    html += HtmlEscape(f.help);
    html += "</td></tr>\r\n";
  }
  html += "</table>\r\n<p><input type=\"submit\" value=\"Accept\"> <input type=\"reset\" value=\"Reset\"></p>\r\n"
          "</form>\r\n";
  html += PageFoot(options_.product);
  return html;
}

void ConfigPage::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        RequestContext& context) {
  const std::string& method = request.getMethod();
  if (method == Poco::Net::HTTPRequest::HTTP_POST) {
    Post(request, response, context);
  } else if (method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD) {
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_OK, RenderForm());
  } else {
    // The Allow header lists the methods this dispatcher answers, as a 405 reply requires.
    response.set("Allow", "GET, HEAD, POST");
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
             SimplePage(options_.product, "Method Not Allowed", "This page answers GET and POST only."));
  }
}

// With no storeAllowed callback, storing is always allowed. The refusal also closes the
// connection, so that an unread body cannot be taken for the next request.
bool ConfigPage::RefusedWhileStopping(Poco::Net::HTTPServerResponse& response) {
  if (!options_.storeAllowed || options_.storeAllowed()) return false;
  response.setKeepAlive(false);
  SendHtml(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
           SimplePage(options_.product, "Service Stopping",
                      "The service is stopping. The configuration has not been stored; "
                      "store it again once the service has been started."));
  return true;
}

void ConfigPage::Post(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      RequestContext& context) {
  const ProductInfo& product = options_.product;
  // Asked before the body is read, so a stopping service reads none of it; asked again just before
  // the write.
  if (RefusedWhileStopping(response)) return;
  // A declared length over the cap is refused without reading any of the body.
  if (request.hasContentLength() && request.getContentLength64() > kMaxFormBytes) {
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
             SimplePage(product, "Request Too Large", "The form data is too large."));
    return;
  }
  std::string body;
  {
    std::istream& in = request.stream();
    char buf[4096];
    // Reads in 4 KiB chunks until end of stream or error, appending gcount() each time so the
    // short last read counts too. Passing the cap midway drops the connection, because the rest of
    // the body is left unread.
    while (in) {
      in.read(buf, sizeof buf);
      body.append(buf, static_cast<size_t>(in.gcount()));
      if (static_cast<std::streamsize>(body.size()) > kMaxFormBytes) {
        response.setKeepAlive(false);
        SendHtml(response, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                 SimplePage(product, "Request Too Large", "The form data is too large."));
        return;
      }
    }
  }
  Poco::Net::NameValueCollection fields;
  // A malformed body or an unusable content type ends here, before the token is looked at.
  if (!ParseFormFields(request.getContentType(), body, fields)) {
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
             SimplePage(product, "Bad Request", "The form data cannot be read."));
    return;
  }

  // A form this page did not issue, sent from another site, or missing one of
  // its fields (an unticked box is absent by design) stores nothing.
  if (!SameOrigin(request) || !fields.has(kFormTokenField) || !TokenMatches(fields.get(kFormTokenField))) {
    // Only the client's host is logged, none of the posted values.
    LogF(kLogError, "MOBRELAY", "ERROR|Parameters|form refused: not sent from this page|ADDRESS=%s;",
         request.clientAddress().host().toString().c_str());
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
             SimplePage(product, "Form Refused",
                        "This form was not sent from the page of this service. Nothing has been stored. "
                        "<a href=\"Parameters\">System Parameters</a>"));
    return;
  }
  // Every field but a checkbox must be present, whose absence means unticked. A password field
  // must be present even when it is empty.
  for (const ParameterField& f : ParameterFields()) {
    if (f.kind == FieldKind::CheckBox || fields.has(std::string(f.key))) continue;
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
             SimplePage(product, "Invalid Form",
                        "The form lacks the field " + HtmlEscape(f.key) +
                            ". Nothing has been stored. <a href=\"Parameters\">Back</a>"));
    return;
  }

  // The section is read again here, so the LogLevel rule below can see whether the key is stored
  // at all.
  SettingsSection section = SettingsSection::Open(options_.root, options_.keyPath);
  RelaySettings current = ReadRelaySettings(section, options_.defaultLogLevel);

  // Every check first: one refused field stores nothing.
  std::vector<platform::registry::Value> values;
  for (const ParameterField& f : ParameterFields()) {
    std::string key(f.key);
    bool present = fields.has(key);
    std::string value = present ? fields.get(key) : std::string();
    switch (f.kind) {
      case FieldKind::Integer: {
        int32_t n = current.*f.number;
        if (present && (!ParseInteger(value, n) || n < f.min || n > f.max)) {
          SendHtml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                   SimplePage(product, "Invalid Value",
                              "The value of " + HtmlEscape(key) + " must be a whole number from " +
                                  std::to_string(f.min) + " to " + std::to_string(f.max) +
                                  ". Nothing has been stored. <a href=\"Parameters\">Back</a>"));
          return;
        }
        // When LogLevel is a run option, is not stored yet, and the posted value equals the
        // default (3 posted with default 3), nothing is written for it, so the key stays absent.
        if (options_.logLevelIsRunOption && key == "LogLevel" && !section.Has(key) && n == options_.defaultLogLevel)
          break;
        values.push_back(SettingsSection::Number(key, n));
        break;
      }
      case FieldKind::Text:
        values.push_back(SettingsSection::Text(key, present ? value : current.*f.text));
        break;
      case FieldKind::Password: {
        if (value.empty()) break;  // keeps the stored password
        platform::registry::Value v;
        std::string err;
        // A password that cannot be protected aborts the whole form; values has not been written,
        // so nothing changes.
        if (!SettingsSection::Password(key, value, v, &err)) {
          LogF(kLogSevere, "MOBRELAY", "ERROR|Parameters|%s cannot be protected: %s", key.c_str(), err.c_str());
          SendHtml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                   SimplePage(product, "Not Stored",
                              "The password fields cannot be protected on this machine. Nothing has been stored."));
          return;
        }
        values.push_back(std::move(v));
        break;
      }
      case FieldKind::CheckBox:
        // A checkbox is stored as its presence: a ticked box posts TRUE and stores true, an
        // unticked one posts nothing and stores false.
        values.push_back(SettingsSection::Boolean(key, present));
        break;
    }
  }

  // Checked again right before the write, since the service may have begun stopping while the
  // fields were validated.
  if (RefusedWhileStopping(response)) return;
  // All values go out in one Store call; a nonzero result is the error code shown in the log and
  // on the page.
  long r = section.Store(values);
  if (r != 0) {
    LogF(kLogSevere, "MOBRELAY", "ERROR|Parameters|the settings cannot be stored (error %ld)", r);
    SendHtml(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
             SimplePage(product, "Not Stored",
                        "The settings cannot be stored (error " + std::to_string(r) + "). Nothing has been changed."));
    return;
  }
  // The reply goes out on this connection, which then ends; the service
  // initialises again after that, so a new port takes effect afterwards.
  response.setKeepAlive(false);
  SendHtml(response, Poco::Net::HTTPResponse::HTTP_OK,
           SimplePage(product, "Accepted New Configuration",
                      "The new configuration has been stored; the service initialises again. "
                      "<a href=\"Parameters\">System Parameters</a>"));
  // Without an onStored callback nothing is queued and nothing re-initialises.
  if (options_.onStored) context.RunAfterConnection(options_.onStored);
}

}  // namespace relay
