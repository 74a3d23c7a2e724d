// A page of the configuration server and the name space that holds the pages
// by name. A page that is replaced stays alive for a request it is serving.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace relay {

// What a page may know of the connection that carries its request.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  // True once the listener stops or the client has closed its side.
  virtual bool ShouldStop() = 0;
  // Runs the function on this connection's thread once the connection has
  // ended (the reply has reached the client).
  virtual void RunAfterConnection(std::function<void()> fn) = 0;
  // True when the request came over TLS.
  virtual bool Secure() const { return false; }
};

class WebResource {
 public:
  virtual ~WebResource() = default;
  virtual bool NeedsLogin() const = 0;
  virtual void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      RequestContext& context) = 0;
};

class WebNameSpace {
 public:
  enum class Mode { Replace, IfAbsent };
  // True when the resource was added.
  bool Add(const std::string& name, std::shared_ptr<WebResource> resource, Mode mode);
  std::shared_ptr<WebResource> Find(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<WebResource>> resources_;
};

}  // namespace relay
