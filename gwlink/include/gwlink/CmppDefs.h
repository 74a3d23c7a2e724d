// CMPP 3.0 command identifiers, limits and the library's byte-packed records
// of one PDU. The records cross the exported interface (message callbacks get
// them by value), so their layout is fixed: header in host order, then the body
// of the command; 4-byte integers in host order, Msg_Id fields hold the 8 wire
// bytes, texts stand at their wire width without a terminator of their own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace gwlink {

// A request's identifier is its command number alone and its answer sets bit 31 on top of it, so
// CMPP_CONNECT 0x00000001 is answered by 0x80000001 and bit 31 tells an answer from a request.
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

// Total_Length, Command_Id and Sequence_Id, 4 bytes each; Total_Length counts these 12 bytes too,
// so a PDU without a body has Total_Length 12.
inline constexpr uint32_t kCmppHeaderLength = 12;
inline constexpr uint32_t kCmppMaxBodyLength = 4096;
// 12 + 4096 = 4108, the upper end of the Total_Length range a reader accepts; the lower end, 12,
// is the bare header.
inline constexpr uint32_t kCmppMaxPduLength = kCmppHeaderLength + kCmppMaxBodyLength;
// Senders build each PDU in a buffer of this many bytes; the submit record alone is 3512 bytes, so
// a submit with many destinations or a long text can pass this limit and is then refused.
inline constexpr uint32_t kCmppBuildBufferLength = 1024;
// The version byte: high nibble 3, low nibble 0, for protocol 3.0.
inline constexpr unsigned char kCmppVersion30 = 0x30;

#pragma pack(push, 1)

// The body of CMPP_CONNECT before it is sent (Timestamp already in network order).
struct cmpp_connect {
  // 6 + 16 + 1 + 4 = 27 bytes; Source_Addr holds the six characters of an SP code with no room for
  // a terminator.
  char Source_Addr[6];
  unsigned char AuthenticationSource[16];
  unsigned char Version;
  uint32_t Timestamp;
};

struct cmpp_connect_resp {
  // 0 accepts the login; the client reports any other value as 10 + Status, and the server answers
  // 5 (kStatusListFull) when its list is full.
  uint32_t Status;
  unsigned char AuthenticationISMG[16];
  unsigned char Version;
};

struct cmpp_submit_resp {
  // Result is 4 bytes wide, so this body is 8 + 4 = 12 bytes.
  uint64_t Msg_Id;
  uint32_t Result;
};

struct cmpp_deliver_resp {
  uint64_t Msg_Id;
  uint32_t Result;
};

struct cmpp_query {
  char Time[8];
  unsigned char Query_Type;
  char Query_Code[10];
  char Reserve[8];
};

// The query's Time, Query_Type and Query_Code again (19 bytes, without Reserve), then eight 4-byte
// counters: 19 + 32 = 51 bytes.
struct cmpp_query_resp {
  char Time[8];
  unsigned char Query_Type;
  char Query_Code[10];
  uint32_t MT_TLMsg;
  uint32_t MT_Tlusr;
  uint32_t MT_Scs;
  uint32_t MT_WT;
  uint32_t MT_FL;
  uint32_t MO_Scs;
  uint32_t MO_WT;
  uint32_t MO_FL;
};

struct cmpp_cancel {
  uint64_t Msg_Id;
};

struct cmpp_cancel_resp {
  uint32_t Success_Id;
};

struct cmpp_active_test_resp {
  // The answer to a link test carries this one byte; the test itself has no body and so no record.
  unsigned char Reserved;
};

// The content of a CMPP_DELIVER with Registered_Delivery 1.
struct cmpp_status_report {
  // 8 + 7 + 10 + 10 + 32 + 4 = 71 bytes, laid over Msg_Content in the deliver record.
  uint64_t Msg_Id;
  char Stat[7];
  char Submit_time[10];
  char Done_time[10];
  char Dest_terminal_Id[32];
  uint32_t SMSC_sequence;
};

struct cmpp_deliver {
  uint64_t Msg_Id;
  char Dest_Id[21];
  char Service_Id[10];
  unsigned char TP_pid;
  unsigned char TP_udhi;
  unsigned char Msg_Fmt;
  char Src_terminal_Id[32];
  unsigned char Src_terminal_type;
  unsigned char Registered_Delivery;
  unsigned char Msg_Length;
  // Msg_Content and Status_Report share the 256 bytes from offset 77; Registered_Delivery says
  // which one applies. 256 bytes hold content of any one-byte Msg_Length, though SendDeliver
  // refuses lengths above 160.
  union {
    unsigned char Msg_Content[256];
    cmpp_status_report Status_Report;
  };
  // Always at 77 + 256 = 333 in the record, while on the wire LinkID follows the Msg_Length
  // content bytes directly, so record and wire offsets differ whenever Msg_Length is below 256.
  char LinkID[20];
  // One byte past LinkID, bringing the record to 354 bytes.
  char Terminator;
};

struct cmpp_submit {
  uint64_t Msg_Id;
  unsigned char Pk_total;
  unsigned char Pk_number;
  unsigned char Registered_Delivery;
  unsigned char Msg_Level;
  char Service_Id[10];
  unsigned char Fee_UserType;
  char Fee_terminal_Id[32];
  unsigned char Fee_terminal_type;
  unsigned char TP_pid;
  unsigned char TP_udhi;
  unsigned char Msg_Fmt;
  char Msg_Src[6];
  char FeeType[2];
  char FeeCode[6];
  char Valid_Time[17];
  char At_Time[17];
  char Src_Id[21];
  unsigned char DestUsr_tl;
  // Room for 100 numbers of 32 bytes (3200 bytes, offsets 129 to 3328); DestUsr_tl tells how many
  // are used, matching Submit's back-to-back Dest_terminal_Id argument.
  char Dest_terminal_Id[100][32];
  unsigned char Dest_terminal_type;
  unsigned char Msg_Length;
  // 160 bytes here, against 256 in the deliver record.
  unsigned char Msg_Content[160];
  char LinkID[20];
  char Terminator;
};

// One PDU read by the SP side.
struct cmpp_smgtosp {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  // The union is as large as its largest body, cmpp_deliver (354 bytes), so every record of this
  // type is 366 bytes whatever PDU it holds.
  union {
    cmpp_deliver Deliver;
    cmpp_connect_resp Connect_Resp;
    cmpp_submit_resp Submit_Resp;
    cmpp_query_resp Query_Resp;
    cmpp_cancel_resp Cancel_Resp;
    cmpp_active_test_resp Active_Test_Resp;
  } Body;
};

// One PDU read by the gateway side.
struct cmpp_sptosmg {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  // Sized by cmpp_submit: 12 + 3512 = 3524 bytes for every PDU, a one-byte link test answer
  // included.
  union {
    cmpp_submit Submit;
    cmpp_connect Connect;
    cmpp_query Query;
    cmpp_cancel Cancel;
    cmpp_deliver_resp Deliver_Resp;
    cmpp_active_test_resp Active_Test_Resp;
  } Body;
};

// The trace record: any PDU of either direction.
struct cmpp_pkg {
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
  // cmpp_submit is the largest body of either direction, which is why this record has the size of
  // cmpp_sptosmg, as checked below.
  union {
    cmpp_submit Submit;
    cmpp_deliver Deliver;
    cmpp_connect Connect;
    cmpp_connect_resp Connect_Resp;
    cmpp_submit_resp Submit_Resp;
    cmpp_deliver_resp Deliver_Resp;
    cmpp_query Query;
    cmpp_query_resp Query_Resp;
    cmpp_cancel Cancel;
    cmpp_cancel_resp Cancel_Resp;
    cmpp_active_test_resp Active_Test_Resp;
  } Body;
};

#pragma pack(pop)

static_assert(sizeof(cmpp_connect) == 27);
static_assert(offsetof(cmpp_connect, AuthenticationSource) == 6);
static_assert(offsetof(cmpp_connect, Version) == 22);
static_assert(offsetof(cmpp_connect, Timestamp) == 23);
static_assert(sizeof(cmpp_connect_resp) == 21);
static_assert(offsetof(cmpp_connect_resp, AuthenticationISMG) == 4);
static_assert(offsetof(cmpp_connect_resp, Version) == 20);
static_assert(sizeof(cmpp_submit_resp) == 12 && offsetof(cmpp_submit_resp, Result) == 8);
static_assert(sizeof(cmpp_deliver_resp) == 12 && offsetof(cmpp_deliver_resp, Result) == 8);
static_assert(sizeof(cmpp_query) == 27);
static_assert(offsetof(cmpp_query, Query_Type) == 8 && offsetof(cmpp_query, Query_Code) == 9);
static_assert(offsetof(cmpp_query, Reserve) == 19);
static_assert(sizeof(cmpp_query_resp) == 51);
static_assert(offsetof(cmpp_query_resp, MT_TLMsg) == 19 && offsetof(cmpp_query_resp, MO_FL) == 47);
static_assert(sizeof(cmpp_cancel) == 8 && sizeof(cmpp_cancel_resp) == 4);
static_assert(sizeof(cmpp_active_test_resp) == 1);
static_assert(sizeof(cmpp_status_report) == 71);
static_assert(offsetof(cmpp_status_report, Stat) == 8);
static_assert(offsetof(cmpp_status_report, Submit_time) == 15);
static_assert(offsetof(cmpp_status_report, Done_time) == 25);
static_assert(offsetof(cmpp_status_report, Dest_terminal_Id) == 35);
static_assert(offsetof(cmpp_status_report, SMSC_sequence) == 67);
// 77 + 256 + 20 + 1 = 354.
static_assert(sizeof(cmpp_deliver) == 354);
static_assert(offsetof(cmpp_deliver, Dest_Id) == 8);
static_assert(offsetof(cmpp_deliver, Service_Id) == 29);
static_assert(offsetof(cmpp_deliver, TP_pid) == 39);
static_assert(offsetof(cmpp_deliver, Src_terminal_Id) == 42);
static_assert(offsetof(cmpp_deliver, Src_terminal_type) == 74);
static_assert(offsetof(cmpp_deliver, Registered_Delivery) == 75);
static_assert(offsetof(cmpp_deliver, Msg_Length) == 76);
static_assert(offsetof(cmpp_deliver, Msg_Content) == 77);
static_assert(offsetof(cmpp_deliver, Status_Report) == 77);
static_assert(offsetof(cmpp_deliver, LinkID) == 333);
static_assert(offsetof(cmpp_deliver, Terminator) == 353);
// 3331 + 160 + 20 + 1 = 3512.
static_assert(sizeof(cmpp_submit) == 3512);
static_assert(offsetof(cmpp_submit, Pk_total) == 8);
static_assert(offsetof(cmpp_submit, Service_Id) == 12);
static_assert(offsetof(cmpp_submit, Fee_UserType) == 22);
static_assert(offsetof(cmpp_submit, Fee_terminal_Id) == 23);
static_assert(offsetof(cmpp_submit, Fee_terminal_type) == 55);
static_assert(offsetof(cmpp_submit, TP_pid) == 56);
static_assert(offsetof(cmpp_submit, Msg_Fmt) == 58);
static_assert(offsetof(cmpp_submit, Msg_Src) == 59);
static_assert(offsetof(cmpp_submit, FeeType) == 65);
static_assert(offsetof(cmpp_submit, FeeCode) == 67);
static_assert(offsetof(cmpp_submit, Valid_Time) == 73);
static_assert(offsetof(cmpp_submit, At_Time) == 90);
static_assert(offsetof(cmpp_submit, Src_Id) == 107);
static_assert(offsetof(cmpp_submit, DestUsr_tl) == 128);
static_assert(offsetof(cmpp_submit, Dest_terminal_Id) == 129);
static_assert(offsetof(cmpp_submit, Dest_terminal_type) == 3329);
static_assert(offsetof(cmpp_submit, Msg_Length) == 3330);
static_assert(offsetof(cmpp_submit, Msg_Content) == 3331);
static_assert(offsetof(cmpp_submit, LinkID) == 3491);
static_assert(offsetof(cmpp_submit, Terminator) == 3511);
// The header takes the first 12 bytes and the body starts right after it, with no padding between.
static_assert(offsetof(cmpp_smgtosp, Body) == 12 && sizeof(cmpp_smgtosp) == 12 + sizeof(cmpp_deliver));
static_assert(offsetof(cmpp_sptosmg, Body) == 12 && sizeof(cmpp_sptosmg) == 12 + sizeof(cmpp_submit));
static_assert(offsetof(cmpp_pkg, Body) == 12 && sizeof(cmpp_pkg) == sizeof(cmpp_sptosmg));

}  // namespace gwlink
