// CCmpp: the relay's CMPP 2.0/3.0 codec, base of every gateway connection.
// It holds the connection's socket time-out and version byte, draws the
// process-wide Sequence_Id, and builds and sends each PDU an SP client sends
// in a zeroed 1024-byte buffer.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/TCPSocket.h"
#include "platform/localtime.h"
#include "relay/cmpp/CmppDefs.h"
#include "relay/cmpp/CmppRecords.h"

namespace relay {

class CCmpp {
 public:
  using LogFn = std::function<void(const char* text)>;

  explicit CCmpp(uint8_t version);
  virtual ~CCmpp();
  CCmpp(const CCmpp&) = delete;
  CCmpp& operator=(const CCmpp&) = delete;

  // Result of a send on a socket that is not open (handle 0): nothing is sent.
  static constexpr int kErrNoSocket = 10038;  // WSAENOTSOCK

  // The next Sequence_Id of the whole process (1, 2, ...), shared by every connection.
  static uint32_t IncreaseSeqId();

  int SendConnect(TCPSocket& socket, uint32_t sequenceId, uint8_t version, const char* loginName,
                  const char* secret);
  // The same with the login time given (tests).
  int SendConnect(TCPSocket& socket, uint32_t sequenceId, uint8_t version, const char* loginName,
                  const char* secret, const platform::LocalTime& now);
  int SendTerminate(TCPSocket& socket, uint32_t sequenceId);
  int SendSubmit(TCPSocket& socket, uint32_t sequenceId, const SubmitRecord& record);
  // A CMPP_SUBMIT built but not yet sent, for a sender that first looks
  // whether the socket can take it without waiting.
  struct BuiltPdu {
    std::array<uint8_t, kBuildBufferSize> bytes{};
    size_t length = 0;
  };
  // 0, or the encoder's refusal (logged as SendSubmit logs it).
  int BuildSubmit(BuiltPdu& pdu, uint32_t sequenceId, const SubmitRecord& record);
  // The same into `capacity` bytes at `out` (at most kBuildBufferSize are used).
  int BuildSubmitInto(uint8_t* out, size_t capacity, uint32_t sequenceId, const SubmitRecord& record,
                      size_t* length);
  // Several PDUs in one send. `sent` is what the socket is known to have
  // taken: all on success; on a failure at least the first part, which a
  // single call took before the socket had to be waited for.
  int SendPdus(TCPSocket& socket, const uint8_t* pdus, size_t length, size_t* sent);
  int SendPdu(TCPSocket& socket, const BuiltPdu& pdu) { return SendBuilt(socket, pdu.bytes.data(), pdu.length); }
  int SendDeliverResp(TCPSocket& socket, uint32_t sequenceId, const uint8_t msgId[8], uint32_t result);
  int SendActiveTest(TCPSocket& socket, uint32_t sequenceId);
  int SendTerminateResp(TCPSocket& socket, uint32_t sequenceId);
  int SendActiveTestResp(TCPSocket& socket, uint32_t sequenceId);

  // Bytes of every PDU this codec has tried to send, on whatever socket.
  uint64_t BytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }

  uint8_t Version() const { return m_version; }
  const CmppLengths& Lengths() const { return m_lengths; }
  int SocketTimeout() const { return m_socketTimeout; }
  void SetSocketTimeout(int seconds) { m_socketTimeout = seconds; }
  // Where the codec's own error lines go (the connection routes them to its
  // owner); by default the service log at level 2.
  void SetCodecLog(LogFn fn) { m_codecLog = std::move(fn); }

 protected:
  void CodecLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::atomic<int> m_socketTimeout{0};  // seconds every send and receive waits
  const uint8_t m_version;
  const CmppLengths m_lengths;

 private:
  int SendBuilt(TCPSocket& socket, const uint8_t* pdu, size_t length);
  int Refused(const char* what, int code);

  LogFn m_codecLog;
  // Added to by every send (the owner's send lock serialises them); read by anyone.
  std::atomic<uint64_t> m_bytesSent{0};
};

}  // namespace relay
