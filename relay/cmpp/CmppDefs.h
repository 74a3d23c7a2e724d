// CMPP 2.0/3.0 constants of the relay's engine: command identifiers, the
// per-version length table, buffer limits and the codec's own result codes.
#pragma once
#include <cstdint>

namespace relay {

inline constexpr uint32_t CMPP_CONNECT = 0x00000001;
inline constexpr uint32_t CMPP_CONNECT_RESP = 0x80000001;
inline constexpr uint32_t CMPP_TERMINATE = 0x00000002;
inline constexpr uint32_t CMPP_TERMINATE_RESP = 0x80000002;
inline constexpr uint32_t CMPP_SUBMIT = 0x00000004;
inline constexpr uint32_t CMPP_SUBMIT_RESP = 0x80000004;
inline constexpr uint32_t CMPP_DELIVER = 0x00000005;
inline constexpr uint32_t CMPP_DELIVER_RESP = 0x80000005;
inline constexpr uint32_t CMPP_QUERY = 0x00000006;
inline constexpr uint32_t CMPP_QUERY_RESP = 0x80000006;
inline constexpr uint32_t CMPP_CANCEL = 0x00000007;
inline constexpr uint32_t CMPP_CANCEL_RESP = 0x80000007;
inline constexpr uint32_t CMPP_ACTIVE_TEST = 0x00000008;
inline constexpr uint32_t CMPP_ACTIVE_TEST_RESP = 0x80000008;

inline constexpr uint8_t kCmppVersion20 = 0x20;
inline constexpr uint8_t kCmppVersion30 = 0x30;

inline constexpr int kHeaderLength = 12;
inline constexpr int kBuildBufferSize = 1024;  // every outgoing PDU is built in this
inline constexpr int kMaxBodyLength = 4096;    // the most a received body may hold
inline constexpr uint32_t kMaxTotalLength = kHeaderLength + kMaxBodyLength;
inline constexpr int kMaxSecretLength = 14;
inline constexpr int kMaxLoginNameLength = 6;
inline constexpr int kMaxDestinations = 100;
inline constexpr int kKeptMoContent = 160;  // content bytes of an MO that the record keeps

// Decode results of one received PDU.
inline constexpr int kDecodeOk = 0;
inline constexpr int kDecodeUnknownCommand = 2;
inline constexpr int kDecodeBadLength = 4;
inline constexpr int kDecodeBadRegisteredDelivery = 7;

// Socket-level results passed upwards unchanged (common/TCPSocket.h).
inline constexpr int kResultTimeout = 5;
inline constexpr int kResultPeerClosed = -1;

// Layout figures that differ between CMPP 2.0 and 3.0; filled once from the
// connection's version byte (0x20 or less: 2.0).
struct CmppLengths {
  uint32_t connectRespBody;  // 21 / 18
  uint32_t statusWidth;      // width of Status and Result: 4 / 1
  uint32_t submitRespBody;   // 12 / 9
  uint32_t deliverMsgLengthPos;  // 76 / 64, in the body
  uint32_t deliverFixedBody;     // 97 / 73, body without the content
  uint32_t terminalWidth;        // 32 / 21
  uint32_t reportLength;         // 71 / 60
  uint32_t deliverTailWidth;     // LinkID / reserved: 20 / 8
  bool v30;

  static constexpr CmppLengths For(uint8_t version) {
    if (version <= kCmppVersion20) return CmppLengths{18, 1, 9, 64, 73, 21, 60, 8, false};
    return CmppLengths{21, 4, 12, 76, 97, 32, 71, 20, true};
  }
};

// Length of a CMPP_SUBMIT with n destinations and L content bytes.
constexpr uint32_t SubmitLength(const CmppLengths& t, uint32_t n, uint32_t contentLength) {
  return t.v30 ? 163 + 32 * n + contentLength : 138 + 21 * n + contentLength;
}

}  // namespace relay
