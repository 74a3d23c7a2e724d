/*
 * Routes each request from the HttpListener to a page in the name space and enforces the login
 * rules in front of it. Serve reads the URI path as a page name and adds anti-framing and no-sniff
 * headers. For a page that needs a login, it refuses while no password is set, redirects plain
 * HTTP from other hosts to HTTPS, answers 429 while the address is backed off, and only then
 * checks the Basic credentials. The listener lives under listenMu_ and MoveTo swaps it only after
 * the new port is open; the credentials, TLS context and failure table each have their own mutex.
 */
#include "relay/web/WebServer.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "relay/log/Log.h"
#include "relay/web/Certificate.h"
#include "relay/web/Images.h"
#include "relay/web/ServicePages.h"

namespace relay {
namespace {

// Same as the service pages' text replies, but with a status and HTML, for the error and redirect
// pages Serve builds with SimplePage.
void SendPage(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& html) {
  response.setStatusAndReason(status);
  response.setContentType("text/html; charset=utf-8");
  response.set("Cache-Control", "no-store");
  response.setContentLength(static_cast<std::streamsize>(html.size()));
  response.send() << html;
}

// Compared as digests, so the time taken says nothing about the texts.
bool SameSecret(const std::string& a, const std::string& b) {
  // Both texts are hashed with SHA-256 and the digests compared with CRYPTO_memcmp, whose time
  // does not depend on where they differ. Differing lengths therefore do not show either. A failed
  // digest counts as no match.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

// Failed logins one address may make before its answers are delayed, the
// first delay (doubling with each further failure), its upper bound, and how
// long an address's failures are remembered without a new one.
constexpr int kFreeFailures = 3;
constexpr auto kFirstDelay = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::milliseconds(4000);
constexpr auto kForgetFailures = std::chrono::minutes(15);

// When Poco cannot give the peer address, "?" is used, so all such requests share one entry in the
// failure table.
std::string ClientAddress(const Poco::Net::HTTPServerRequest& request) {
  try {
    return request.clientAddress().host().toString();
  } catch (const Poco::Exception&) {
    return "?";
  }
}

// Matches by text: the IPv4 127 block, IPv6 ::1, and IPv4-mapped 127 addresses.
bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// The host part of the request's Host header when it is a plain host name
// or address (else the address the request came in on), for a redirect
// that must not lead anywhere the client did not ask for.
std::string RedirectHost(const Poco::Net::HTTPServerRequest& request) {
  // A bracketed IPv6 host is kept up to and including its ']', and any other host is cut at its
  // first ':', dropping the port. Example: "[::1]:8080" gives "[::1]" and "relay.local:8080" gives
  // "relay.local". A '[' with no ']' yields an empty host, which falls through to the local
  // address below.
  std::string host = request.getHost();
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // Only letters, digits, '.', '-', brackets and ':' up to 255 characters pass, so the Location
  // header cannot pick up a path, user info or other characters from the Host header.
  const bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '[' || c == ']' || c == ':';
  });
  if (plain) return host;
  try {
    // The fallback is the address the connection arrived on. IPv6 is bracketed so that ":port" can
    // follow it, and "localhost" is used when even that address cannot be read.
    const Poco::Net::IPAddress local = request.serverAddress().host();
    if (local.family() != Poco::Net::IPAddress::IPv6) return local.toString();
    std::string bracketed = "[";
    bracketed += local.toString();
    bracketed += ']';
    return bracketed;
  } catch (const Poco::Exception&) {
    return "localhost";
  }
}

// Pairs Poco's SSL setup with its teardown, so whatever holds an instance keeps SSL set up for
// that instance's whole lifetime.
struct SslInit {
  SslInit() { Poco::Net::initializeSSL(); }
  ~SslInit() { Poco::Net::uninitializeSSL(); }
};

}  // namespace

WebServer::WebServer() : WebServer(Options{}) {}

WebServer::WebServer(Options options) : options_(std::move(options)), started_(std::chrono::system_clock::now()) {
  // A function-local static: built once, thread-safely, by the first WebServer constructed, and
  // destroyed at program exit rather than with any server.
  static SslInit ssl;
}

// The listener's handler and TLS source capture this, so the listener is stopped before the
// server's members are destroyed.
WebServer::~WebServer() { Stop(); }

void WebServer::SetAuthentication(std::string user, std::string password) {
  std::lock_guard<std::mutex> g(authMu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

// The certificate's subject name is the product name, "@", and this machine's host name. On
// failure the error is logged and the previous context stays. On success, connections opened
// afterwards take the new context through TlsContext.
bool WebServer::SetServerCertificate(const std::string& file, bool create) {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::string error;
  Poco::Net::Context::Ptr ctx =
      LoadServerCertificate(file, create, options_.product.manufacturer, options_.product.name + "@" + host, &error);
  if (!ctx) {
    LogF(kLogSevere, "MOBRELAY", "MOBRELAY\tCould not load certificate \"%s\"", file.c_str());
    LogF(kLogError, "MOBRELAY", "ERROR|certificate|%s", error.c_str());
    return false;
  }
  std::lock_guard<std::mutex> g(tlsMu_);
  tls_ = ctx;
  return true;
}

// Returns a copy of the pointer taken under the lock. A null result makes the listener refuse TLS
// connections.
Poco::Net::Context::Ptr WebServer::TlsContext() {
  std::lock_guard<std::mutex> g(tlsMu_);
  return tls_;
}

void WebServer::RegisterParametersPage(ConfigPage::Options options) {
  // Whatever product the caller set is overwritten with this server's product.
  options.product = options_.product;
  names_.Add(kParametersPage, std::make_shared<ConfigPage>(std::move(options)), WebNameSpace::Mode::Replace);
}

void WebServer::RegisterServicePages(const std::string& logFilePath) {
  names_.Add(kTailLogFilePage, std::make_shared<TailFilePage>(logFilePath), WebNameSpace::Mode::Replace);
  // Only the welcome page uses IfAbsent, so a welcome page already registered under that name is
  // kept; every other page here replaces its entry.
  names_.Add(kWelcomePage, std::make_shared<WelcomePage>(options_.product), WebNameSpace::Mode::IfAbsent);
  names_.Add(kMonitorPage, std::make_shared<MonitorPage>(options_.product, started_), WebNameSpace::Mode::Replace);
  names_.Add(kLogPage, std::make_shared<LogFilePage>(logFilePath), WebNameSpace::Mode::Replace);
  // ImagePage keeps a reference to these bytes; CompanyPng and HelpGif return function statics,
  // which live until program exit.
  names_.Add(kCompanyImage, std::make_shared<ImagePage>("image/png", CompanyPng()), WebNameSpace::Mode::Replace);
  names_.Add(kHelpImage, std::make_shared<ImagePage>("image/gif", HelpGif()), WebNameSpace::Mode::Replace);
}

// Builds a listener that is not yet started; its handler and TLS source both call back into this
// server.
std::unique_ptr<HttpListener> WebServer::MakeListener() {
  return std::make_unique<HttpListener>(
      [this](Poco::Net::HTTPServerRequest& rq, Poco::Net::HTTPServerResponse& rs, RequestContext& c) { Serve(rq, rs, c); },
      [this] { return TlsContext(); }, options_.product.name);
}

// Refuses while a listener exists and leaves that listener running. errorText may be null.
bool WebServer::Start(uint16_t port, std::string* errorText) {
  std::lock_guard<std::mutex> g(listenMu_);
  if (listener_) {
    if (errorText) *errorText = "already listening on port " + std::to_string(listener_->Port());
    return false;
  }
  auto l = MakeListener();
  if (!l->Start(options_.bindAddress, port, errorText)) return false;
  listener_ = std::move(l);
  return true;
}

// The new listener is opened first, so a failed bind leaves the old one serving. The old one is
// stopped only after the lock is released, since Stop may wait for open connections and Start,
// Port and IsListening all need this lock.
bool WebServer::MoveTo(uint16_t port, std::string* errorText) {
  std::unique_ptr<HttpListener> old;
  {
    std::lock_guard<std::mutex> g(listenMu_);
    auto l = MakeListener();
    if (!l->Start(options_.bindAddress, port, errorText)) return false;
    old = std::move(listener_);
    listener_ = std::move(l);
  }
  if (old) old->Stop();
  return true;
}

// The listener is taken out under the lock and stopped outside it, for the same reason as in
// MoveTo.
void WebServer::Stop() {
  std::unique_ptr<HttpListener> old;
  {
    std::lock_guard<std::mutex> g(listenMu_);
    old = std::move(listener_);
  }
  if (old) old->Stop();
}

// Example: while listening on 8080, both ListenForHTTP(0) and ListenForHTTP(8080) return true and
// stay on 8080. ListenForHTTP(8443) opens 8443 and then closes 8080.
bool WebServer::ListenForHTTP(uint16_t port, std::string* errorText) {
  {
    std::lock_guard<std::mutex> g(listenMu_);
    if (listener_ && (port == 0 || listener_->Port() == port)) return true;
  }
  if (!IsListening()) return Start(port, errorText);
  return MoveTo(port, errorText);
}

bool WebServer::IsListening() const {
  std::lock_guard<std::mutex> g(listenMu_);
  return listener_ != nullptr;
}

uint16_t WebServer::Port() const {
  std::lock_guard<std::mutex> g(listenMu_);
  return listener_ ? listener_->Port() : 0;
}

void WebServer::NoteFailedLogin(const std::string& address) {
  std::lock_guard<std::mutex> g(failuresMu_);
  const auto now = std::chrono::steady_clock::now();
  // On each failure, entries with no failure in the last 15 minutes are dropped, so the table
  // holds only recently active addresses.
  std::erase_if(failures_, [&](const auto& f) { return now - f.second.last > kForgetFailures; });
  Failures& f = failures_[address];
  ++f.count;
  f.last = now;
  if (f.count <= kFreeFailures) return;
  // Example: failures 1 to 3 cost nothing, then the 4th waits 250 ms, the 5th 500, the 6th 1000,
  // the 7th 2000, and the 8th and later 4000 (the cap). Limiting doublings to 8 keeps 1 <<
  // doublings small however large the count grows.
  const int doublings = std::min(f.count - kFreeFailures - 1, 8);
  f.until = now + std::min<std::chrono::milliseconds>(kFirstDelay * (1 << doublings), kMaxDelay);
}

std::chrono::milliseconds WebServer::BackOffLeft(const std::string& address) {
  std::lock_guard<std::mutex> g(failuresMu_);
  auto it = failures_.find(address);
  const auto now = std::chrono::steady_clock::now();
  if (it == failures_.end() || it->second.until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so any time still left reports at least 1 ms and never reads as zero while the
  // address is backed off.
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
}

void WebServer::ForgetFailedLogins(const std::string& address) {
  std::lock_guard<std::mutex> g(failuresMu_);
  failures_.erase(address);
}

// The stored credentials are copied under authMu_, so the hashing runs without holding the lock.
// The user name and the password are both compared before either result is used, so the time taken
// does not show which one was wrong. A malformed Authorization header counts as a failure.
bool WebServer::CheckLogin(const Poco::Net::HTTPServerRequest& request) {
  std::string user, password;
  {
    std::lock_guard<std::mutex> g(authMu_);
    user = user_;
    password = password_;
  }
  if (!request.hasCredentials()) return false;
  try {
    Poco::Net::HTTPBasicCredentials creds(request);
    bool userOk = SameSecret(creds.getUsername(), user);
    bool passwordOk = SameSecret(creds.getPassword(), password);
    return userOk && passwordOk;
  } catch (const Poco::Exception&) {
    return false;
  }
}

void WebServer::Serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                      RequestContext& context) {
  const ProductInfo& p = options_.product;
  std::string name;
  try {
    // Only the path is used, so a query does not change the page. Example: "/log?x=1" becomes
    // "log" after the leading slashes are stripped, and "/" or "//" becomes the welcome page.
    name = Poco::URI(request.getURI()).getPath();
  } catch (const Poco::Exception&) {
    SendPage(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, SimplePage(p, "Bad Request", "The address cannot be read."));
    return;
  }
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = kWelcomePage;
  // No page may be framed by another site or read as another type.
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy", "frame-ancestors 'none'");
  response.set("X-Content-Type-Options", "nosniff");

  // The shared_ptr copy keeps the page alive for this request even if it is replaced meanwhile.
  std::shared_ptr<WebResource> page = names_.Find(name);
  if (!page) {
    SendPage(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND,
             SimplePage(p, "Not Found", "There is no page " + HtmlEscape(name) + " here."));
    return;
  }
  // The checks run in this order: password set, then TLS or loopback, then back-off, then
  // credentials. A redirect therefore happens before any credentials are read or counted.
  if (page->NeedsLogin()) {
    bool passwordSet;
    {
      std::lock_guard<std::mutex> g(authMu_);
      passwordSet = !password_.empty();
    }
    if (!passwordSet) {
      SendPage(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
               SimplePage(p, "No Administrator Password",
                          "No administrator password has been set for the pages of " + HtmlEscape(p.name) +
                              ", so they cannot be opened yet. Set one on the service's machine with the command "
                              "<code>" + HtmlEscape(p.name) + " set-admin-password</code>, then open this page again."));
      return;
    }
    const std::string address = ClientAddress(request);
    if (!context.Secure() && !IsLoopback(address)) {
      // The password would cross the network in the clear: the same page
      // over TLS on this port instead, with no credentials read. The
      // loopback keeps plain HTTP for the console.
      const std::string to = "https://" + RedirectHost(request) + ":" +
                             std::to_string(request.serverAddress().port()) + request.getURI();
      response.set("Location", to);
      SendPage(response, Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT,
               SimplePage(p, "Use HTTPS", "This page is served over <a href=\"" + HtmlEscape(to) + "\">HTTPS</a>."));
      return;
    }
    // The back-off applies only to requests that carry credentials, so a first request without
    // them still gets the 401 challenge.
    if (request.hasCredentials()) {
      const std::chrono::milliseconds left = BackOffLeft(address);
      if (left.count() > 0) {
        // Answered at once, without a check and without holding a thread.
        response.set("Retry-After", std::to_string((left.count() + 999) / 1000));
        SendPage(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                 SimplePage(p, "Too Many Requests", "Too many failed logins from this address; try again later."));
        return;
      }
    }
    if (!CheckLogin(request)) {
      // A request with no credentials gets the 401 challenge without counting as a failed login.
      if (request.hasCredentials()) {
        // Guessing gets slower for the address: after a few failures its
        // logins wait out a growing back-off.
        std::string user;
        try {
          user = Poco::Net::HTTPBasicCredentials(request).getUsername();
        } catch (const Poco::Exception&) {
        }
        NoteFailedLogin(address);
        LogF(kLogError, "MOBRELAY", "ERROR|HTTP login failed|ADDRESS=%s|USER=%s|PAGE=%s;", address.c_str(),
             user.c_str(), name.c_str());
      }
      response.set("WWW-Authenticate", "Basic realm=\"" + p.name + "\"");
      SendPage(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED,
               SimplePage(p, "Unauthorised", "This page needs the administrator's user name and password."));
      return;
    }
  }
  // A successful login to a page that needs one clears this address's failures, so a user who
  // mistyped starts again with no delay.
  if (page->NeedsLogin()) ForgetFailedLogins(ClientAddress(request));
  page->Handle(request, response, context);
}

}  // namespace relay
