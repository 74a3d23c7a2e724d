// A scripted gateway on 127.0.0.1 for connection and client tests: every
// accepted TCP connection runs the test's script on its own thread. The
// standard script answers logins, heartbeats and submits as a gateway does
// and records what it received.
#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/cmpp/tests/TestPeer.h"

namespace relay::test {

// Waits up to `seconds` for the condition; true when it became true.
inline bool WaitFor(const std::function<bool()>& condition, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class ScriptedGateway {
 public:
  // index: 0 for the first accepted connection, 1 for the next, ...
  using Script = std::function<void(ScriptedGateway& gw, TCPSocket& peer, int index)>;

  explicit ScriptedGateway(Script script, bool v30 = true) : m_script(std::move(script)), m_v30(v30) {
    m_accept = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedGateway() {
    m_stop = 1;
    // Shutting the listener down wakes the accept; it is closed (its handle
    // reset) only once the accept thread no longer reads it.
    ::shutdown(static_cast<int>(m_listener.sock.m_hSocket), SHUT_RDWR);
    if (m_accept.joinable()) m_accept.join();
    m_listener.sock.Close();
    for (auto& t : m_threads) t.join();
  }

  unsigned short Port() const { return m_listener.port; }
  // The receive buffer of the links accepted from now on (their window is
  // set by it when they connect).
  void SetReceiveBuffer(int bytes) {
    ::setsockopt(static_cast<int>(m_listener.sock.m_hSocket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  bool V30() const { return m_v30; }
  bool Stopping() const { return m_stop.load() != 0; }
  int Accepted() const { return m_accepted.load(); }

  // Reads the next PDU, waking every 200 ms to notice the end of the test.
  // result: 0, or -1 peer closed / stopping.
  PeerPdu Next(TCPSocket& peer, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Stopping() && std::chrono::steady_clock::now() < end) {
      pollfd p{static_cast<int>(static_cast<unsigned int>(peer)), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) return ReadPdu(peer);
    }
    PeerPdu none;
    none.result = -1;
    return none;
  }

  void Record(const PeerPdu& p, int index) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_received.push_back({index, p});
  }
  struct Received {
    int index;
    PeerPdu pdu;
  };
  std::vector<Received> ReceivedOf(uint32_t command) {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<Received> out;
    for (auto& r : m_received)
      if (r.pdu.command == command) out.push_back(r);
    return out;
  }
  size_t CountOf(uint32_t command) { return ReceivedOf(command).size(); }

  void AnswerConnect(TCPSocket& peer, uint32_t seq, uint32_t status) {
    SendBytes(peer, Pdu(CMPP_CONNECT_RESP, seq, ConnectRespBody(m_v30, status)));
  }

  // The standard gateway: login accepted, heartbeats and terminates
  // answered, each submit answered with Msg_Id 1000 + n unless answerSubmits
  // is off. Returns when the peer closes or the test ends.
  void Serve(TCPSocket& peer, int index, bool answerSubmits = true) {
    for (;;) {
      PeerPdu p = Next(peer);
      if (p.result != 0) return;
      Record(p, index);
      switch (p.command) {
        case CMPP_CONNECT: AnswerConnect(peer, p.seq, 0); break;
        case CMPP_ACTIVE_TEST: SendBytes(peer, Pdu(CMPP_ACTIVE_TEST_RESP, p.seq, {0})); break;
        case CMPP_TERMINATE: SendBytes(peer, Pdu(CMPP_TERMINATE_RESP, p.seq, {})); return;
        case CMPP_SUBMIT:
          if (answerSubmits) {
            Bytes id(8, 0);
            id[7] = static_cast<uint8_t>(++m_submits);
            SendBytes(peer, Pdu(CMPP_SUBMIT_RESP, p.seq, SubmitRespBody(m_v30, id, 0)));
          }
          break;
        default: break;
      }
    }
  }

 private:
  void AcceptLoop() {
    while (!Stopping()) {
      TCPSocket peer;
      if (m_listener.sock.Accept(&peer) != 0 || Stopping() || peer.m_hSocket == TCPSocket::kInvalidSocket) {
        if (peer.m_hSocket != TCPSocket::kInvalidSocket) peer.Close();
        if (Stopping()) return;
        continue;
      }
      const int index = m_accepted++;
      m_threads.emplace_back([this, peer, index]() mutable {
        m_script(*this, peer, index);
        peer.Close();
      });
    }
  }

  Listener m_listener;
  Script m_script;
  bool m_v30;
  std::atomic<int> m_stop{0};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_submits{0};
  std::thread m_accept;
  std::vector<std::thread> m_threads;
  std::mutex m_mutex;
  std::vector<Received> m_received;
};

}  // namespace relay::test
