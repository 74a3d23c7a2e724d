// HTTP on 127.0.0.1 for the end-to-end tests: a small server that stands in
// for a provider's MO interface and keeps every request, and a client for
// the service's configuration pages.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/TestSupport.h"

namespace Poco::Net {
class HTTPServer;
}

namespace e2e {

struct SinkRequest {
  std::string method;
  std::string uri;
  std::string contentType;
  std::string body;
};

class HttpSink {
 public:
  // Listens on a free port; every request is answered 200 with replyBody.
  explicit HttpSink(std::string replyBody = "OK-e2e");
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<SinkRequest> Requests() const;
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = kWait) const;

  void Add(SinkRequest r);
  const std::string& Reply() const { return reply_; }

 private:
  std::string reply_;
  uint16_t port_ = 0;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SinkRequest> requests_;
};

// The fields of an application/x-www-form-urlencoded body, in their order.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body);
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name);
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string error;
};

// Plain HTTP to 127.0.0.1:port; Basic login when user is not empty.
HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& user = "",
                  const std::string& password = "");
HttpReply HttpPostForm(uint16_t port, const std::string& path, const std::string& body, const std::string& user,
                       const std::string& password);

// The named inputs of an HTML form with their values as a browser would post
// them (unchecked check boxes left out).
std::vector<std::pair<std::string, std::string>> FormInputs(const std::string& html);

}  // namespace e2e
