#include "relay/web/HttpListener.h"

#include <Poco/Net/HTTPRequest.h>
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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/log/Log.h"

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;
// A client has this long for a request, from its connect or the end of the
// answer before, to the end of its head (and of its body, for a POST): a
// client that drips its bytes cannot hold a thread for longer.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr int kReadTimeoutSeconds = 10;  // each single read or write
constexpr int kKeepAliveSeconds = 5;
constexpr int kMaxThreads = 16;
constexpr int kMaxQueued = 64;
// Connections one address may hold at once; more are closed at once, so one
// client can take at most a quarter of the threads.
constexpr int kMaxPerAddress = kMaxThreads / 4;
// While every thread is taken and a connection waits for one, a connection
// that has spent this long on its request (or idle between requests) is
// cut for it: a few slow clients cannot keep everyone else out.
constexpr auto kGraceWhenBusy = std::chrono::milliseconds(300);
// A connection queued this long found no free thread.
constexpr auto kQueuedTooLong = std::chrono::milliseconds(100);

}  // namespace

// Shared by the listener, its connections (which may outlive it briefly)
// and its watchdog thread; `mu` guards everything below it.
struct HttpListener::State {
  HttpListener::Handler handler;
  HttpListener::TlsContextSource tls;
  Poco::Net::HTTPServerParams::Ptr params;

  struct Served {
    std::string address;
    Clock::time_point deadline;  // max(): a reply is being streamed, no limit
    Clock::time_point since;     // when it began waiting for its request
  };

  std::mutex mu;
  std::condition_variable idle;
  std::condition_variable wake;  // the watchdog's
  std::map<int, Served> fds;     // raw descriptors of the connections being served
  struct Queued {
    std::string address;
    Clock::time_point at;  // when it was accepted
  };
  std::map<int, Queued> accepted;  // connections waiting for a thread
  std::map<std::string, int> perAddress;
  bool stopping = false;

  // False when the address holds its share already, served and waiting
  // connections together: such a connection is closed before it queues.
  bool Accepted(int fd, const std::string& address) {
    std::lock_guard<std::mutex> g(mu);
    const auto now = Clock::now();
    // Connections the server dropped from a full queue never register.
    std::erase_if(accepted, [&](const auto& a) { return now - a.second.at >= kRequestTime; });
    auto served = perAddress.find(address);
    int n = served == perAddress.end() ? 0 : served->second;
    for (const auto& [queuedFd, q] : accepted) n += q.address == address ? 1 : 0;
    if (n >= kMaxPerAddress) return false;
    accepted[fd] = Queued{address, now};
    return true;
  }
  // False when stopping, when the connection waited in the queue for all of
  // its request time, or when the address holds its share already.
  bool Register(int fd, const std::string& address) {
    std::lock_guard<std::mutex> g(mu);
    if (stopping) return false;
    const auto now = Clock::now();
    // Every connection was stamped at its accept; one whose stamp is gone
    // waited in the queue for all of its request time.
    auto at = accepted.find(fd);
    if (at == accepted.end()) return false;
    const Clock::time_point start = at->second.at;
    accepted.erase(at);
    if (now - start >= kRequestTime) return false;
    int& n = perAddress[address];
    if (n >= kMaxPerAddress) return false;
    ++n;
    fds[fd] = Served{address, start + kRequestTime, now};
    return true;
  }
  void Unregister(int fd) {
    std::lock_guard<std::mutex> g(mu);
    auto it = fds.find(fd);
    if (it != fds.end()) {
      auto a = perAddress.find(it->second.address);
      if (a != perAddress.end() && --a->second <= 0) perAddress.erase(a);
      fds.erase(it);
    }
    idle.notify_all();
  }
  void SetDeadline(int fd, Clock::time_point deadline) {
    std::lock_guard<std::mutex> g(mu);
    auto it = fds.find(fd);
    if (it != fds.end()) {
      it->second.deadline = deadline;
      it->second.since = Clock::now();
    }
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
    for (auto& [fd, served] : fds) ::shutdown(fd, SHUT_RDWR);
    wake.notify_all();
  }
  void WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu);
    idle.wait_for(g, limit, [&] { return fds.empty(); });
  }
  // The watchdog: ends every connection past its deadline, until stopping.
  void Watch() {
    std::unique_lock<std::mutex> g(mu);
    while (!stopping) {
      wake.wait_for(g, std::chrono::milliseconds(250));
      const auto now = Clock::now();
      for (auto& [fd, served] : fds)
        if (served.deadline <= now) {
          ::shutdown(fd, SHUT_RDWR);
          served.deadline = Clock::time_point::max();
        }
      CutForWaiting(now);
    }
  }
  // While connections wait for a thread (every one is taken: the server's
  // accept loop runs on one of them too), as many of the connections that
  // wait for their request as there are connections waiting, oldest first.
  void CutForWaiting(Clock::time_point now) {
    std::erase_if(accepted, [&](const auto& a) { return now - a.second.at >= kRequestTime; });
    size_t waiting = 0;
    for (const auto& [fd, q] : accepted) waiting += now - q.at >= kQueuedTooLong ? 1 : 0;
    if (waiting == 0) return;
    std::vector<std::pair<Clock::time_point, int>> slow;
    for (auto& [fd, served] : fds)
      if (served.deadline != Clock::time_point::max() && now - served.since >= kGraceWhenBusy)
        slow.emplace_back(served.since, fd);
    std::sort(slow.begin(), slow.end());
    for (size_t i = 0; i < slow.size() && i < waiting; ++i) {
      ::shutdown(slow[i].second, SHUT_RDWR);
      fds[slow[i].second].deadline = Clock::time_point::max();
    }
  }
};

namespace {

class Connection;
thread_local Connection* tCurrentContext = nullptr;

class Connection : public Poco::Net::TCPServerConnection, public RequestContext {
 public:
  Connection(const Poco::Net::StreamSocket& socket, std::shared_ptr<HttpListener::State> state,
             Poco::Net::HTTPRequestHandlerFactory::Ptr factory)
      : TCPServerConnection(socket), state_(std::move(state)), factory_(std::move(factory)) {}

  void run() override {
    int fd = static_cast<int>(socket().impl()->sockfd());
    if (!state_->Register(fd, Address())) return;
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
  bool Secure() const override { return secure_; }

  // A request's head has been read. A GET may stream its reply for as long
  // as it likes; any other request must have been read by its deadline.
  void RequestRead(const std::string& method) {
    if (method == Poco::Net::HTTPRequest::HTTP_GET || method == Poco::Net::HTTPRequest::HTTP_HEAD)
      state_->SetDeadline(fd_, Clock::time_point::max());
  }
  // The answer has gone out: the next request has its time from now.
  void RequestAnswered() { state_->SetDeadline(fd_, Clock::now() + kRequestTime); }

 private:
  std::string Address() {
    try {
      return socket().peerAddress().host().toString();
    } catch (...) {
      return "?";
    }
  }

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
      secure_ = true;
    }
    Poco::Net::HTTPServerConnection session(s, state_->params, factory_);
    session.run();
  }

  std::shared_ptr<HttpListener::State> state_;
  Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
  int fd_ = -1;
  bool secure_ = false;
  std::vector<std::function<void()>> after_;
};

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  Handler(std::shared_ptr<HttpListener::State> state, Connection* context)
      : state_(std::move(state)), context_(context) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    context_->RequestRead(request.getMethod());
    state_->handler(request, response, *context_);
    context_->RequestAnswered();
  }

 private:
  std::shared_ptr<HttpListener::State> state_;
  Connection* context_;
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

// Runs on the accept thread: stamps each connection's arrival, so the time
// it waits in the queue counts against its request time, and closes one
// whose address holds its share of the threads and the queue already.
class AcceptStamp : public Poco::Net::TCPServerConnectionFilter {
 public:
  explicit AcceptStamp(std::shared_ptr<HttpListener::State> state) : state_(std::move(state)) {}
  bool accept(const Poco::Net::StreamSocket& socket) override {
    std::string address = "?";
    try {
      address = socket.peerAddress().host().toString();
    } catch (...) {
    }
    return state_->Accepted(static_cast<int>(socket.impl()->sockfd()), address);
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
  state->params->setTimeout(Poco::Timespan(kReadTimeoutSeconds, 0));
  state->params->setKeepAlive(true);
  state->params->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds, 0));
  state->params->setMaxKeepAliveRequests(100);
  state->params->setMaxThreads(kMaxThreads);
  state->params->setMaxQueued(kMaxQueued);
  try {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(address, port), true, false);
    socket.listen(64);
    uint16_t bound = socket.address().port();
    auto server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(state), socket, state->params);
    server->setConnectionFilter(new AcceptStamp(state));
    server->start();
    watchdog_ = std::thread([state] { state->Watch(); });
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
  if (watchdog_.joinable()) watchdog_.join();
  if (!OnConnectionThread()) state_->WaitIdle(std::chrono::seconds(10));
  server_.reset();
  state_.reset();
  port_ = 0;
}

}  // namespace relay
