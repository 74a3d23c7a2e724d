// The relay service's configuration server: the name space of its pages,
// the Basic authentication of the protected ones (realm: the product name;
// failed logins logged, and an address that keeps failing answered "429"
// at once for a growing back-off; plain HTTP from other hosts than the
// loopback sent to HTTPS),
// the TLS certificate, and the one listening port for HTTP and HTTPS.
// Starting, moving and stopping the listener are separate operations;
// ListenForHTTP keeps a listener on an unchanged port and moves it
// otherwise, as each initialisation needs.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Net/Context.h>

#include "relay/web/ConfigPage.h"
#include "relay/web/Html.h"
#include "relay/web/HttpListener.h"
#include "relay/web/WebResource.h"

namespace relay {

// Page names.
inline constexpr const char* kParametersPage = "Parameters";
inline constexpr const char* kTailLogFilePage = "tail_logfile";
inline constexpr const char* kWelcomePage = "welcome.html";
inline constexpr const char* kMonitorPage = "monitor";
inline constexpr const char* kLogPage = "log";
inline constexpr const char* kCompanyImage = "company.png";
inline constexpr const char* kHelpImage = "help.gif";

class WebServer {
 public:
  struct Options {
    ProductInfo product;
    std::string bindAddress = "0.0.0.0";
  };

  WebServer();
  explicit WebServer(Options options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  const ProductInfo& Product() const { return options_.product; }

  // The login of the protected pages. With an empty password no login is
  // possible: those pages then answer with a page that says how to set one.
  void SetAuthentication(std::string user, std::string password);

  // Loads the certificate file, creating a self-signed one when it does not
  // exist and create is set. When neither works it logs, at level 1,
  // "MOBRELAY\tCould not load certificate \"<file>\"" and returns false; the
  // certificate in use so far stays.
  bool SetServerCertificate(const std::string& file, bool create = true);

  WebNameSpace& NameSpace() { return names_; }

  // "Parameters", replacing the one registered before.
  void RegisterParametersPage(ConfigPage::Options options);
  // "tail_logfile", "log", "monitor" and the two images, replacing earlier
  // ones, and "welcome.html" when no page of that name is registered yet.
  void RegisterServicePages(const std::string& logFilePath);

  // The listener. Start fails when already listening; MoveTo opens the new
  // port before it closes the old one (on failure the old one stays).
  bool Start(uint16_t port, std::string* errorText = nullptr);
  bool MoveTo(uint16_t port, std::string* errorText = nullptr);
  void Stop();
  bool ListenForHTTP(uint16_t port, std::string* errorText = nullptr);
  bool IsListening() const;
  uint16_t Port() const;  // 0 while not listening

  // Answers one request: the page by name ("/" is the welcome page), after
  // the login for a protected page. Public for the listener.
  void Serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, RequestContext& context);

 private:
  std::unique_ptr<HttpListener> MakeListener();
  Poco::Net::Context::Ptr TlsContext();
  bool CheckLogin(const Poco::Net::HTTPServerRequest& request);
  // Counts a failed login of the address and starts its back-off.
  void NoteFailedLogin(const std::string& address);
  // How long the address's back-off still runs (0: none): its logins are
  // not checked meanwhile, and answered at once.
  std::chrono::milliseconds BackOffLeft(const std::string& address);
  void ForgetFailedLogins(const std::string& address);

  Options options_;
  std::chrono::system_clock::time_point started_;
  WebNameSpace names_;

  std::mutex authMu_;
  std::string user_;
  std::string password_;

  std::mutex tlsMu_;
  Poco::Net::Context::Ptr tls_;

  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point until;  // end of the back-off
  };
  std::mutex failuresMu_;
  std::map<std::string, Failures> failures_;  // failed logins by client address

  mutable std::mutex listenMu_;
  std::unique_ptr<HttpListener> listener_;
};

}  // namespace relay
