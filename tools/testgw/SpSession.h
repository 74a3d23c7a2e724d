// One SP connection of the test gateway: its socket, the send lock that keeps
// PDUs whole, PDU framing on receive and the state of its login.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/TCPSocket.h"
#include "tools/testgw/GwPdu.h"

namespace testgw {

class SpSession {
 public:
  // Read results beyond the socket's own (0, 5, -1, socket error).
  static constexpr int kBadTotalLength = 100;

  SpSession(uint32_t id, const TCPSocket& socket, std::string peer);
  ~SpSession();
  SpSession(const SpSession&) = delete;
  SpSession& operator=(const SpSession&) = delete;

  uint32_t Id() const { return m_id; }
  const std::string& Peer() const { return m_peer; }

  // Waits for the next PDU and reads it whole (header included). A PDU once
  // begun must arrive within the time-out; a Total_Length outside 12..4108
  // gives kBadTotalLength.
  int ReadPdu(std::vector<uint8_t>* pdu, Header* header);
  // Sends one PDU under the send lock; 0, or the socket's result (1 when closed).
  int Send(const std::vector<uint8_t>& pdu);
  // Wakes the reader and fails further sends; the first reason is kept.
  void Shutdown(const std::string& reason);
  std::string ShutdownReason();
  // Called by the reader thread at its end.
  void Close();

  // Login state; written by the reader thread under the gateway's lock.
  bool loggedIn = false;
  bool moCapable = false;
  Layout layout = Layout::V30;
  uint8_t versionByte = 0;
  uint64_t loginOrder = 0;
  std::string loginName;

 private:
  static constexpr int kPduTimeoutSeconds = 30;
  static constexpr int kSendTimeoutSeconds = 30;

  const uint32_t m_id;
  TCPSocket m_socket;
  const std::string m_peer;
  std::mutex m_sendLock;
  bool m_closed = false;
  bool m_shut = false;
  std::string m_reason;
};

}  // namespace testgw
