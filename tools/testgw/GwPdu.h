// Gateway-side CMPP 2.0/3.0 PDUs of the test gateway: the requests an SP sends
// (decoded with length checks) and the answers and deliveries the gateway sends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testgw {

constexpr uint32_t CMPP_CONNECT = 0x00000001;
constexpr uint32_t CMPP_CONNECT_RESP = 0x80000001;
constexpr uint32_t CMPP_TERMINATE = 0x00000002;
constexpr uint32_t CMPP_TERMINATE_RESP = 0x80000002;
constexpr uint32_t CMPP_SUBMIT = 0x00000004;
constexpr uint32_t CMPP_SUBMIT_RESP = 0x80000004;
constexpr uint32_t CMPP_DELIVER = 0x00000005;
constexpr uint32_t CMPP_DELIVER_RESP = 0x80000005;
constexpr uint32_t CMPP_QUERY = 0x00000006;
constexpr uint32_t CMPP_QUERY_RESP = 0x80000006;
constexpr uint32_t CMPP_CANCEL = 0x00000007;
constexpr uint32_t CMPP_CANCEL_RESP = 0x80000007;
constexpr uint32_t CMPP_ACTIVE_TEST = 0x00000008;
constexpr uint32_t CMPP_ACTIVE_TEST_RESP = 0x80000008;

constexpr uint32_t kHeaderLength = 12;
constexpr uint32_t kMaxBody = 4096;
constexpr uint32_t kMaxDestinations = 100;

// Decode results, as the gateway side answers them.
constexpr int kDecodeOk = 0;
constexpr int kDecodeBadDestCount = 1;
constexpr int kDecodeUnknown = 2;
constexpr int kDecodeBadLength = 4;

enum class Layout { V20, V30 };

// 0x20 or less selects the 2.0 layouts, anything above the 3.0 layouts.
inline Layout LayoutOf(uint8_t version) { return version <= 0x20 ? Layout::V20 : Layout::V30; }
inline uint8_t VersionByteOf(Layout l) { return l == Layout::V20 ? 0x20 : 0x30; }
inline const char* LayoutName(Layout l) { return l == Layout::V20 ? "2.0" : "3.0"; }
inline size_t TerminalWidth(Layout l) { return l == Layout::V20 ? 21 : 32; }

struct Header {
  uint32_t Total_Length = 0;
  uint32_t Command_Id = 0;
  uint32_t Sequence_Id = 0;
};

Header DecodeHeader(const uint8_t header[12]);

struct ConnectPdu {
  std::string Source_Addr;  // the field's text, up to its first zero byte
  uint8_t AuthenticationSource[16] = {};
  uint8_t Version = 0;
  uint32_t Timestamp = 0;
};

struct SubmitPdu {
  uint8_t Msg_Id[8] = {};
  uint8_t Pk_total = 0;
  uint8_t Pk_number = 0;
  uint8_t Registered_Delivery = 0;
  uint8_t Msg_Level = 0;
  std::string Service_Id;
  uint8_t Fee_UserType = 0;
  std::string Fee_terminal_Id;
  uint8_t Fee_terminal_type = 0;  // 3.0 only
  uint8_t TP_pid = 0;
  uint8_t TP_udhi = 0;
  uint8_t Msg_Fmt = 0;
  std::string Msg_Src;
  std::string FeeType;
  std::string FeeCode;
  std::string Valid_Time;
  std::string At_Time;
  std::string Src_Id;
  std::vector<std::string> Dest_terminal_Id;
  uint8_t Dest_terminal_type = 0;  // 3.0 only
  std::vector<uint8_t> Msg_Content;
  std::string LinkID;  // 3.0 only
};

struct DeliverRespPdu {
  uint8_t Msg_Id[8] = {};
  uint32_t Result = 0;
};

// Each decoder takes the whole PDU (header included) and checks its length
// against the command before it reads a field. Result 0, 1 or 4 as above.
int DecodeConnect(const uint8_t* pdu, size_t length, ConnectPdu* out);
int DecodeSubmit(Layout layout, const uint8_t* pdu, size_t length, SubmitPdu* out);
int DecodeDeliverResp(Layout layout, const uint8_t* pdu, size_t length, DeliverRespPdu* out);
// CMPP_QUERY: Query_Type and Query_Code, repeated in the answer.
int DecodeQuery(const uint8_t* pdu, size_t length, uint8_t* queryType, std::string* queryCode);

struct DeliverPdu {
  uint8_t Msg_Id[8] = {};
  std::string Dest_Id;
  std::string Service_Id;
  uint8_t TP_pid = 0;
  uint8_t TP_udhi = 0;
  uint8_t Msg_Fmt = 0;
  std::string Src_terminal_Id;
  uint8_t Src_terminal_type = 0;  // 3.0 only
  uint8_t Registered_Delivery = 0;
  std::vector<uint8_t> Msg_Content;  // at most 255 bytes
  std::string LinkID;                // 3.0 only
};

struct StatusReport {
  uint8_t Msg_Id[8] = {};
  std::string Stat;
  std::string Submit_time;
  std::string Done_time;
  std::string Dest_terminal_Id;
  uint32_t SMSC_sequence = 0;
};

constexpr size_t StatusReportLength(Layout l) { return l == Layout::V20 ? 60 : 71; }

std::vector<uint8_t> EncodeConnectResp(Layout layout, uint32_t seq, uint32_t status, const uint8_t ismg[16],
                                       uint8_t version);
std::vector<uint8_t> EncodeSubmitResp(Layout layout, uint32_t seq, const uint8_t msgId[8], uint32_t result);
// Empty when the content exceeds 255 bytes.
std::vector<uint8_t> EncodeDeliver(Layout layout, uint32_t seq, const DeliverPdu& d);
std::vector<uint8_t> EncodeStatusReport(Layout layout, const StatusReport& r);
std::vector<uint8_t> EncodeHeaderOnly(uint32_t commandId, uint32_t seq);
std::vector<uint8_t> EncodeActiveTestResp(uint32_t seq);
std::vector<uint8_t> EncodeQueryResp(uint32_t seq, uint8_t queryType, const std::string& queryCode);
std::vector<uint8_t> EncodeCancelResp(uint32_t seq, uint32_t successId);

}  // namespace testgw
