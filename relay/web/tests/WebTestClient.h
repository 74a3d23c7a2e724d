// A small HTTP(S) client for the tests of the configuration server.
#pragma once
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrel_test {

// What Send hands back: the status copied out of the response, the whole body read to its end, and
// the response itself so tests can check headers such as Location or Retry-After.
struct Reply {
  int status = 0;
  std::string body;
  Poco::Net::HTTPResponse response;
};

// A client context that accepts the server's self-signed certificate.
inline Poco::Net::Context::Ptr TestClientContext() {
  // VERIFY_NONE, together with the disabled extended check of the host name, lets the tests reach
  // by bare address a server whose certificate is self-signed.
  Poco::Net::Context::Ptr ctx =
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
  ctx->enableExtendedCertificateVerification(false);
  return ctx;
}

inline std::unique_ptr<Poco::Net::HTTPClientSession> MakeSession(uint16_t port, bool tls) {
  std::unique_ptr<Poco::Net::HTTPClientSession> s;
  if (tls)
    s = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port, TestClientContext());
  else
    s = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port);
  // The 20 s timeout bounds each wait on a server that never answers, so a test fails instead of
  // blocking forever.
  s->setTimeout(Poco::Timespan(20, 0));
  return s;
}

using Credentials = std::optional<std::pair<std::string, std::string>>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request on a session the caller owns and reads the whole reply, so the same session
// can be reused for keep-alive checks or asked for its TLS certificate afterwards.
inline Reply Send(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& path,
                  const Credentials& creds = std::nullopt, const std::string& body = {},
                  const std::string& contentType = "application/x-www-form-urlencoded", const Headers& headers = {}) {
  Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
  // With nullopt no Authorization header is sent at all, which the tests use for the
  // unauthenticated cases.
  if (creds) Poco::Net::HTTPBasicCredentials(creds->first, creds->second).authenticate(request);
  for (const auto& [name, value] : headers) request.set(name, value);
  // Only a POST gets a content type and length; for other methods the body, normally empty, goes
  // out with no header describing it.
  if (method == Poco::Net::HTTPRequest::HTTP_POST) {
    request.setContentType(contentType);
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session.sendRequest(request) << body;
  Reply r;
  std::istream& in = session.receiveResponse(r.response);
  std::ostringstream out;
  // Copies until the server ends the stream, so a reply that stays open, such as the log tail,
  // cannot be read through Send.
  Poco::StreamCopier::copyStream(in, out);
  r.status = r.response.getStatus();
  r.body = out.str();
  return r;
}

// A fresh session, hence a fresh connection, on every call; the content type is always the form
// encoding.
inline Reply Fetch(uint16_t port, bool tls, const std::string& method, const std::string& path,
                   const Credentials& creds = std::nullopt, const std::string& body = {}, const Headers& headers = {}) {
  auto session = MakeSession(port, tls);
  return Send(*session, method, path, creds, body, "application/x-www-form-urlencoded", headers);
}

}  // namespace kestrel_test
