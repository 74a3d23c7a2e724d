// One listening port that answers plain HTTP and HTTPS: the first byte of a
// connection tells which (0x16 starts a TLS handshake). Each connection runs
// Poco's HTTP server session on one of Poco's pool threads and hands every
// request to the given handler. A watchdog ends a connection that has not
// delivered its request within a fixed time, idle ones included, and one
// address may hold only a quarter of the threads; while every thread is
// taken and connections wait, those that are idle or slow in their request
// are cut at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <Poco/Net/Context.h>

#include "relay/web/WebResource.h"

namespace Poco::Net {
class TCPServer;
}

namespace relay {

class HttpListener {
 public:
  using Handler = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&, RequestContext&)>;
  // The TLS context for a new connection; null refuses TLS connections.
  using TlsContextSource = std::function<Poco::Net::Context::Ptr()>;

  HttpListener(Handler handler, TlsContextSource tls, std::string serverName);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds (address reuse on, no port sharing) and starts accepting. Port 0
  // takes a free port. False with the error text when the port cannot be
  // opened.
  bool Start(const std::string& address, uint16_t port, std::string* errorText);
  // Stops accepting, ends the open connections, and (unless called from one
  // of the server's own connection threads) waits for them to finish.
  void Stop();
  bool IsListening() const { return server_ != nullptr; }
  uint16_t Port() const { return port_; }

  // True on a thread that is serving a connection of any listener.
  static bool OnConnectionThread();

  struct State;

 private:
  Handler handler_;
  TlsContextSource tls_;
  std::string serverName_;
  std::shared_ptr<State> state_;
  std::unique_ptr<Poco::Net::TCPServer> server_;
  std::thread watchdog_;
  uint16_t port_ = 0;
};

}  // namespace relay
