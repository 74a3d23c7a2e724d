// The service's other pages: the welcome page, the monitor information, the
// log file in full ("log") and the log followed as it grows
// ("tail_logfile").
#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "relay/web/Html.h"
#include "relay/web/WebResource.h"

namespace relay {

// The welcome page, without login: links to the form and the two log pages.
class WelcomePage : public WebResource {
 public:
  explicit WelcomePage(ProductInfo product);
  bool NeedsLogin() const override { return false; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;
  static std::string Render(const ProductInfo& product);

 private:
  ProductInfo product_;
};

// Program, version, system and times of the process, as text/plain.
class MonitorPage : public WebResource {
 public:
  MonitorPage(ProductInfo product, std::chrono::system_clock::time_point started);
  bool NeedsLogin() const override { return true; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;
  std::string Render() const;

 private:
  ProductInfo product_;
  std::chrono::system_clock::time_point started_;
};

// A fixed image, without login (the pages show it before any login).
class ImagePage : public WebResource {
 public:
  ImagePage(std::string contentType, const std::string& bytes) : contentType_(std::move(contentType)), bytes_(bytes) {}
  bool NeedsLogin() const override { return false; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;

 private:
  std::string contentType_;
  const std::string& bytes_;
};

// The whole log file as it is at the request, as text/plain.
class LogFilePage : public WebResource {
 public:
  explicit LogFilePage(std::string path);
  bool NeedsLogin() const override { return true; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;

 private:
  std::string path_;
};

// The end of the log file (its last kTailStartBytes, from a line start),
// then every byte appended to it, as text/plain, until the client goes or
// the server stops. A file that shrinks (replaced or cut) is followed from
// its beginning.
class TailFilePage : public WebResource {
 public:
  static constexpr long kTailStartBytes = 64 * 1024;
  explicit TailFilePage(std::string path, std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  bool NeedsLogin() const override { return true; }
  void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              RequestContext& context) override;

 private:
  std::string path_;
  std::chrono::milliseconds poll_;
};

}  // namespace relay
