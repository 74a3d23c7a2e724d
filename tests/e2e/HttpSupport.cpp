/*
 * Test-side HTTP helpers. HttpSink runs a Poco server on a free loopback port: each request goes
 * from SinkFactory to a new SinkHandler, which reads the whole body and stores it through
 * HttpSink::Add, where waiters wake on the condition variable. Request sends one GET or form POST
 * per connection and turns every failure into an HttpReply error. ParseForm and EncodeForm convert
 * between url-encoded bodies and ordered field pairs. FormInputs and Attribute pull field names
 * and values from a page's input tags.
 */
#include "tests/e2e/HttpSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include <istream>
#include <sstream>

namespace e2e {
namespace {

class SinkHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit SinkHandler(HttpSink* sink) : sink_(sink) {}
  // The request is stored before the reply is sent, so once WaitCount returns the request is
  // complete, but its reply may still be on its way.
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    SinkRequest r;
    r.method = request.getMethod();
    r.uri = request.getURI();
    r.contentType = request.getContentType();
    std::ostringstream body;
    body << request.stream().rdbuf();
    r.body = body.str();
    sink_->Add(std::move(r));
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/plain");
    // The content length is set from the reply text so the client can read exactly that many
    // bytes.
    response.setContentLength(static_cast<std::streamsize>(sink_->Reply().size()));
    response.send() << sink_->Reply();
  }

 private:
  HttpSink* sink_;
};

class SinkFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit SinkFactory(HttpSink* sink) : sink_(sink) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new SinkHandler(sink_);  // the server takes and frees it
  }

 private:
  HttpSink* sink_;
};

// The third argument makes '+' decode to a space, as in form bodies.
std::string Decode(const std::string& s) {
  std::string out;
  Poco::URI::decode(s, out, true);
  return out;
}

// Only double-quoted attributes preceded by a space are found. If the closing quote is missing,
// the value runs to the end of the tag.
std::string Attribute(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  const size_t to = tag.find('"', from);
  std::string raw = tag.substr(from, to - from);
  // The page escapes & < > " and '.
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    // An entity that is not recognised keeps its '&' and the text after it unchanged. For example,
    // "a&b;c" stays "a&b;c", while "&amp;lt;" becomes "&lt;".
    const size_t semi = raw.find(';', i);
    const std::string entity = raw.substr(i, semi == std::string::npos ? std::string::npos : semi - i + 1);
    if (entity == "&amp;") out += '&';
    else if (entity == "&lt;") out += '<';
    else if (entity == "&gt;") out += '>';
    else if (entity == "&quot;") out += '"';
    else if (entity == "&#39;" || entity == "&#x27;") out += '\'';
    else {
      out += '&';
      continue;
    }
    // The loop's ++i then moves past the ';'. A match here always contains a ';', so semi is never
    // npos.
    i = semi;
  }
  return out;
}

}  // namespace

HttpSink::HttpSink(std::string replyBody) : reply_(std::move(replyBody)) {
  // Port 0 lets the system choose a free port. It is read before the server starts, so Port() is
  // valid as soon as the constructor returns.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  auto params = new Poco::Net::HTTPServerParams;  // the server takes and frees it
  params->setMaxThreads(8);
  // Keep-alive is off, so each client connection carries one request.
  params->setKeepAlive(false);
  server_ = std::make_unique<Poco::Net::HTTPServer>(new SinkFactory(this), socket, params);
  server_->start();
}

// Waits for the server threads while aborting connections that are still open; HttpSink must
// outlive every handler, which holds a raw pointer to it.
HttpSink::~HttpSink() { server_->stopAll(true); }

void HttpSink::Add(SinkRequest r) {
  std::lock_guard<std::mutex> g(mu_);
  requests_.push_back(std::move(r));
  cv_.notify_all();
}

std::vector<SinkRequest> HttpSink::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

// Returns false if fewer than n requests have arrived when the timeout ends.
bool HttpSink::WaitCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

// Empty parts are skipped, and a part without '=' gets an empty value. For example,
// "a=1&&b&c=x+y%26" gives (a,1), (b,""), (c,"x y&").
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string part = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      out.emplace_back(Decode(part.substr(0, eq)), eq == std::string::npos ? "" : Decode(part.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  // A marker value, so a missing field can be told apart from a field that is present but empty.
  return "<absent>";
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    std::string ek, ev;
    // '&', '=', '+' and '%' are always percent-encoded, on top of what Poco escapes by default, so
    // ParseForm gets back the same pairs.
    Poco::URI::encode(k, "&=+%", ek);
    Poco::URI::encode(v, "&=+%", ev);
    out += ek + "=" + ev;
  }
  return out;
}

namespace {

HttpReply Request(uint16_t port, const std::string& method, const std::string& path, const std::string* body,
                  const std::string& user, const std::string& password) {
  // Any Poco or standard exception leaves status at 0 and puts its text in error.
  HttpReply reply;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // Each call opens its own connection with a 20 s send and receive timeout.
    request.setKeepAlive(false);
    if (!user.empty()) Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    if (body) {
      request.setContentType("application/x-www-form-urlencoded");
      request.setContentLength(static_cast<std::streamsize>(body->size()));
      session.sendRequest(request) << *body;
    } else {
      session.sendRequest(request);
    }
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    reply.status = static_cast<int>(response.getStatus());
    std::ostringstream s;
    s << in.rdbuf();
    reply.body = s.str();
  } catch (const Poco::Exception& e) {
    reply.error = e.displayText();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

}  // namespace

HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& user, const std::string& password) {
  return Request(port, Poco::Net::HTTPRequest::HTTP_GET, path, nullptr, user, password);
}

HttpReply HttpPostForm(uint16_t port, const std::string& path, const std::string& body, const std::string& user,
                       const std::string& password) {
  return Request(port, Poco::Net::HTTPRequest::HTTP_POST, path, &body, user, password);
}

std::vector<std::pair<std::string, std::string>> FormInputs(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> out;
  // The next search starts 6 characters on, just past "<input". A tag without '>' runs to the end
  // of the page.
  for (size_t at = html.find("<input"); at != std::string::npos; at = html.find("<input", at + 6)) {
    const size_t end = html.find('>', at);
    const std::string tag = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string name = Attribute(tag, "name");
    if (name.empty()) continue;
    const std::string type = Attribute(tag, "type");
    // A checkbox is kept only if " checked" appears in its tag, as a browser posts only checked
    // boxes.
    if (type == "checkbox" && tag.find(" checked") == std::string::npos) continue;
    out.emplace_back(name, Attribute(tag, "value"));
  }
  return out;
}

}  // namespace e2e
