#include "relay/web/HttpListener.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "relay/log/Log.h"

namespace relay {

// Shared by the listener and its connections, which may outlive it briefly.
struct HttpListener::State {
  HttpListener::Handler handler;
  HttpListener::TlsContextSource tls;
  Poco::Net::HTTPServerParams::Ptr params;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> fds;  // raw descriptors of the connections being served
  bool stopping = false;

  bool Register(int fd) {
    std::lock_guard<std::mutex> g(mu);
    if (stopping) return false;
    fds.insert(fd);
    return true;
  }
  void Unregister(int fd) {
    std::lock_guard<std::mutex> g(mu);
    fds.erase(fd);
    idle.notify_all();
  }
  bool Stopping() {
    std::lock_guard<std::mutex> g(mu);
    return stopping;
  }
  // Shutting the raw descriptor down wakes a thread blocked on it without
  // touching its TLS state from this thread.
  void StopAll() {
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  void WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu);
    idle.wait_for(g, limit, [&] { return fds.empty(); });
  }
};

namespace {

thread_local RequestContext* tCurrentContext = nullptr;

class Connection : public Poco::Net::TCPServerConnection, public RequestContext {
 public:
  Connection(const Poco::Net::StreamSocket& socket, std::shared_ptr<HttpListener::State> state,
             Poco::Net::HTTPRequestHandlerFactory::Ptr factory)
      : TCPServerConnection(socket), state_(std::move(state)), factory_(std::move(factory)) {}

  void run() override {
    int fd = static_cast<int>(socket().impl()->sockfd());
    if (!state_->Register(fd)) return;
    fd_ = fd;
    tCurrentContext = this;
    Poco::Net::StreamSocket s = socket();
    try {
      Serve(s);
    } catch (const Poco::Exception& e) {
      LogF(kLogMessage, "MOBRELAY", "HTTP|%s|%s", Peer().c_str(), e.displayText().c_str());
    } catch (const std::exception& e) {
      LogF(kLogMessage, "MOBRELAY", "HTTP|%s|%s", Peer().c_str(), e.what());
    }
    tCurrentContext = nullptr;
    state_->Unregister(fd);
    try {
      s.close();
    } catch (...) {
    }
    // The connection has ended: now what its requests asked for afterwards.
    for (auto& fn : after_) {
      try {
        fn();
      } catch (const std::exception& e) {
        LogF(kLogSevere, "MOBRELAY", "EXCEPTION|HTTP after connection|%s", e.what());
      }
    }
  }

  bool ShouldStop() override {
    if (state_->Stopping()) return true;
    // Readable while a reply streams: the client has closed (or talks out
    // of turn); either way the stream ends.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void RunAfterConnection(std::function<void()> fn) override { after_.push_back(std::move(fn)); }

 private:
  std::string Peer() {
    try {
      return socket().peerAddress().toString();
    } catch (...) {
      return "?";
    }
  }

  void Serve(Poco::Net::StreamSocket& s) {
    Poco::Timespan timeout = state_->params->getTimeout();
    s.setReceiveTimeout(timeout);
    s.setSendTimeout(timeout);
    if (!s.poll(timeout, Poco::Net::Socket::SELECT_READ)) return;
    unsigned char first = 0;
    if (s.receiveBytes(&first, 1, MSG_PEEK) <= 0) return;
    if (first == 0x16) {
      Poco::Net::Context::Ptr ctx = state_->tls ? state_->tls() : nullptr;
      if (!ctx) return;
      Poco::Net::SecureStreamSocket tls = Poco::Net::SecureStreamSocket::attach(s, ctx);
      tls.completeHandshake();
      s = tls;
    }
    Poco::Net::HTTPServerConnection session(s, state_->params, factory_);
    session.run();
  }

  std::shared_ptr<HttpListener::State> state_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
  int fd_ = -1;
  std::vector<std::function<void()>> after_;
};

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  Handler(std::shared_ptr<HttpListener::State> state, RequestContext* context)
      : state_(std::move(state)), context_(context) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    state_->handler(request, response, *context_);
  }

 private:
  std::shared_ptr<HttpListener::State> state_;
  RequestContext* context_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit HandlerFactory(std::shared_ptr<HttpListener::State> state) : state_(std::move(state)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(state_, tCurrentContext);  // Poco takes ownership
  }

 private:
  std::shared_ptr<HttpListener::State> state_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  explicit ConnectionFactory(std::shared_ptr<HttpListener::State> state)
      : state_(std::move(state)), handlers_(new HandlerFactory(state_)) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new Connection(socket, state_, handlers_);  // Poco takes ownership
  }

 private:
  std::shared_ptr<HttpListener::State> state_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
};

}  // namespace

HttpListener::HttpListener(Handler handler, TlsContextSource tls, std::string serverName)
    : handler_(std::move(handler)), tls_(std::move(tls)), serverName_(std::move(serverName)) {}

HttpListener::~HttpListener() { Stop(); }

bool HttpListener::OnConnectionThread() { return tCurrentContext != nullptr; }

bool HttpListener::Start(const std::string& address, uint16_t port, std::string* errorText) {
  if (server_) {
    if (errorText) *errorText = "already listening";
    return false;
  }
  auto state = std::make_shared<State>();
  state->handler = handler_;
  state->tls = tls_;
  state->params = new Poco::Net::HTTPServerParams;
  state->params->setServerName(serverName_);
  state->params->setSoftwareVersion(serverName_);
  state->params->setTimeout(Poco::Timespan(30, 0));
  state->params->setKeepAlive(true);
  state->params->setKeepAliveTimeout(Poco::Timespan(15, 0));
  state->params->setMaxKeepAliveRequests(100);
  state->params->setMaxThreads(16);
  state->params->setMaxQueued(64);
  try {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(address, port), true, false);
    socket.listen(64);
    uint16_t bound = socket.address().port();
    auto server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(state), socket, state->params);
    server->start();
    state_ = std::move(state);
    server_ = std::move(server);
    port_ = bound;
    return true;
  } catch (const Poco::Exception& e) {
    if (errorText) *errorText = e.displayText();
    return false;
  }
}

void HttpListener::Stop() {
  if (!server_) return;
  server_->stop();  // no new connections; queued ones are dropped
  state_->StopAll();
  if (!OnConnectionThread()) state_->WaitIdle(std::chrono::seconds(10));
  server_.reset();
  state_.reset();
  port_ = 0;
}

}  // namespace relay
