// The fixed, byte-packed records of the relay's CMPP engine: one outgoing
// message (SubmitRecord), one received CMPP_DELIVER (DeliverRecord) with its
// status report, the 16-byte submit answer and the receive buffer the codec
// decodes into. Text fields hold their text followed by zero bytes and have
// room for a terminating zero after their wire width; Msg_Id is always the
// 8-byte wire image. Records travel by value.
#pragma once
#include <cstddef>
#include <cstdint>

#include "relay/cmpp/CmppDefs.h"

namespace relay {

#pragma pack(push, 1)

struct SubmitRecord {
  uint8_t Msg_Id[8];
  uint8_t Pk_total;
  uint8_t Pk_number;
  uint8_t Registered_Delivery;
  uint8_t Msg_Level;
  char Service_Id[10 + 1];
  uint8_t Fee_UserType;
  char Fee_terminal_Id[32 + 1];
  uint8_t Fee_terminal_type;
  uint8_t TP_pid;
  uint8_t TP_udhi;
  uint8_t Msg_Fmt;
  char Msg_Src[6 + 1];
  char FeeType[2 + 1];
  char FeeCode[6 + 1];
  char Valid_Time[17 + 1];
  char At_Time[17 + 1];
  char Src_Id[21 + 1];
  uint8_t DestUsr_tl;
  char Dest_terminal_Id[3201];  // DestUsr_tl numbers back to back, terminal width each
  uint8_t Dest_terminal_type;
  uint32_t Msg_Length;
  uint8_t Msg_Content[8193];
  char LinkID[20 + 1];
  // The engine's own fields.
  uint32_t SubmitID;
  uint32_t Sequence_Id;
  uint32_t SendTick;
  uint32_t SendCount;
  uint32_t LastError;
};

// The content of a status report, decoded.
struct StatusReportRecord {
  uint8_t Msg_Id[8];
  char Stat[7 + 1];
  char Submit_time[10 + 1];
  char Done_time[10 + 1];
  char Dest_terminal_Id[32 + 1];
  uint32_t SMSC_sequence;  // host order
};

struct DeliverRecord {
  uint8_t Msg_Id[8];
  char Dest_Id[21 + 1];
  char Service_Id[10 + 1];
  uint8_t TP_pid;
  uint8_t TP_udhi;
  uint8_t Msg_Fmt;
  char Src_terminal_Id[32 + 1];
  uint8_t Src_terminal_type;
  uint8_t Registered_Delivery;
  uint32_t Msg_Length;  // the received length byte
  uint8_t Msg_Content[8193];  // MO bytes (160 kept), or a StatusReportRecord
  char LinkID[20 + 1];
  uint32_t RecvTick;
  char RecvTime[20];  // "yyyy-mm-dd hh:mm:ss"

  StatusReportRecord& Report() { return *reinterpret_cast<StatusReportRecord*>(Msg_Content); }
  const StatusReportRecord& Report() const { return *reinterpret_cast<const StatusReportRecord*>(Msg_Content); }
};

// What a CMPP_SUBMIT_RESP carries, handed on to the owner.
struct SubmitAnswer {
  uint8_t Msg_Id[8];
  uint32_t Result;  // host order
  uint32_t Sequence_Id;
};

struct ConnectRespRecord {
  uint32_t Status;  // host order
  uint8_t AuthenticationISMG[16 + 1];
  uint8_t Version;
};

struct CmppHeader {  // host order
  uint32_t Total_Length;
  uint32_t Command_Id;
  uint32_t Sequence_Id;
};

// What RecvSmgMsg decodes into: the header, then the body record by command.
struct RecvBuffer {
  CmppHeader header;
  union Body {
    DeliverRecord deliver;
    SubmitAnswer submitResp;
    ConnectRespRecord connectResp;
    uint8_t activeTestReserved;
  } body;
};

#pragma pack(pop)

static_assert(sizeof(SubmitRecord) == 11577);
static_assert(offsetof(SubmitRecord, Service_Id) == 12);
static_assert(offsetof(SubmitRecord, Fee_terminal_Id) == 24);
static_assert(offsetof(SubmitRecord, Msg_Src) == 61);
static_assert(offsetof(SubmitRecord, Src_Id) == 114);
static_assert(offsetof(SubmitRecord, DestUsr_tl) == 136);
static_assert(offsetof(SubmitRecord, Dest_terminal_Id) == 137);
static_assert(offsetof(SubmitRecord, Msg_Length) == 3339);
static_assert(offsetof(SubmitRecord, Msg_Content) == 3343);
static_assert(offsetof(SubmitRecord, LinkID) == 11536);
static_assert(offsetof(SubmitRecord, SubmitID) == 11557);
static_assert(offsetof(SubmitRecord, LastError) == 11573);

static_assert(sizeof(StatusReportRecord) == 75);
static_assert(offsetof(StatusReportRecord, Dest_terminal_Id) == 38);
static_assert(offsetof(StatusReportRecord, SMSC_sequence) == 71);

static_assert(sizeof(DeliverRecord) == 8321);
static_assert(offsetof(DeliverRecord, Src_terminal_Id) == 44);
static_assert(offsetof(DeliverRecord, Registered_Delivery) == 78);
static_assert(offsetof(DeliverRecord, Msg_Length) == 79);
static_assert(offsetof(DeliverRecord, Msg_Content) == 83);
static_assert(offsetof(DeliverRecord, LinkID) == 8276);
static_assert(offsetof(DeliverRecord, RecvTick) == 8297);
static_assert(offsetof(DeliverRecord, RecvTime) == 8301);

static_assert(sizeof(SubmitAnswer) == 16);
static_assert(sizeof(ConnectRespRecord) == 22);
static_assert(sizeof(CmppHeader) == 12);
static_assert(sizeof(RecvBuffer) == 12 + sizeof(DeliverRecord));

}  // namespace relay
