// CCmpp: the CMPP 3.0 codec shared by the library's client and server. It
// builds and sends every PDU, reads one PDU for either side and answers the
// requests that need no decision of its owner, makes new Msg_Id, LinkID and
// done-time values, and traces every PDU through the owner's log callback.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "gwlink/TCPSocket.h"
#include "gwlink/CmppDefs.h"
#include "gwlink/Export.h"

class MySync;
class PduStream;

namespace gwlink {

// printf-style log callback; it may be called from several threads at once.
using LogCallback = void (*)(const char* format, ...);

class GWLINK_API CCmpp {
 public:
  CCmpp();
  CCmpp(const CCmpp& other);
  CCmpp& operator=(const CCmpp& other);
  virtual ~CCmpp();

  uint32_t GetSeqId() const;
  // The Msg_Id sequence before an atomic step; wraps from 65535 to 0.
  uint16_t IncreaseMsgIdSeq();
  uint32_t IncreaseSmscSeqId();
  // A new Msg_Id as a number (not its wire image: hton64 it before use).
  uint64_t GetMsgid();
  // The local time as MMDDHHMMSS.
  std::string GetDoneTime();
  // Writes a new 20-character LinkID and a terminating zero (21 bytes).
  void GetLinkId(char* linkId);
  // "%02x " per byte (at most 1000), "\r\n\t" after every 16th byte followed by another.
  static std::string ConvertToHex(const std::string& prefix, const void* data, int length);

 protected:
  uint32_t IncreaseSeqId();
  uint32_t IncreaseLinkSeqId();
  // The lock the owner holds around its sends; the codec takes it around each of its own.
  void SetSendLock(MySync* lock);
  // For an owner with one send lock per connection: the lock of the socket a
  // send goes out on (null: none), in place of the one lock above. The lock
  // must stay alive while a send on that socket can run.
  using SendLockSource = MySync* (*)(CCmpp* owner, unsigned int socket);
  void SetSendLockSource(SendLockSource source);

  void m_SetConnPkg(cmpp_connect* pkg, const char* spCode, const char* secret, unsigned char version);

  // Senders: 0, 5, -1 or the socket error. Text arguments are copied up to their
  // field's width or their first zero byte; a null pointer leaves the field zero.
  int SendConnect(TCPSocket& sock, uint32_t seq, const char* spCode, const char* secret, unsigned char version);
  int SendTerminate(TCPSocket& sock, uint32_t seq);
  // 4 without sending when the PDU would not fit the 1024-byte build buffer.
  int SendSubmit(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, unsigned char Pk_total, unsigned char Pk_number,
                 unsigned char Registered_Delivery, unsigned char Msg_Level, const char* Service_Id,
                 unsigned char Fee_UserType, const char* Fee_terminal_Id, unsigned char Fee_terminal_type,
                 unsigned char TP_pid, unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Msg_Src,
                 const char* FeeType, const char* FeeCode, const char* Valid_Time, const char* At_Time,
                 const char* Src_Id, unsigned char DestUsr_tl, const char* Dest_terminal_Id,
                 unsigned char Dest_terminal_type, unsigned char Msg_Length, const char* Msg_Content,
                 const char* LinkID);
  int SendQuery(TCPSocket& sock, uint32_t seq, const char* Time, unsigned char Query_Type, const char* Query_Code);
  int SendCancel(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id);
  int SendActiveTest(TCPSocket& sock, uint32_t seq);
  int SendDeliverResp(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, uint32_t Result);
  int SendConnectResp(TCPSocket& sock, uint32_t seq, uint32_t Status, const unsigned char* AuthenticationISMG,
                      unsigned char Version);
  int SendTerminateResp(TCPSocket& sock, uint32_t seq);
  int SendSubmitResp(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, uint32_t Result);
  int SendQueryResp(TCPSocket& sock, uint32_t seq, const char* Time, unsigned char Query_Type, const char* Query_Code,
                    uint32_t MT_TLMsg, uint32_t MT_Tlusr, uint32_t MT_Scs, uint32_t MT_WT, uint32_t MT_FL,
                    uint32_t MO_Scs, uint32_t MO_WT, uint32_t MO_FL);
  // -1 without sending when Msg_Length is above 160.
  int SendDeliver(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, const char* Dest_Id, const char* Service_Id,
                  unsigned char TP_pid, unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Src_terminal_Id,
                  unsigned char Src_terminal_type, unsigned char Registered_Delivery, unsigned char Msg_Length,
                  const char* Msg_Content, const char* LinkID);
  int SendCancelResp(TCPSocket& sock, uint32_t seq, uint32_t Success_Id);
  int SendActiveTestResp(TCPSocket& sock, uint32_t seq);

  // Readers: 0 when a PDU was read (decode result in `result`; the send result of
  // an automatic answer when one was sent), 5 when nothing arrived within the
  // time-out, 10060 for a PDU that began but did not arrive whole within one
  // time-out, 4 for a Total_Length outside 12..4108, else -1 or the socket
  // error. Every result but 0 and 5 leaves the stream unframed: drop the link.
  int RecvSmgMsg(TCPSocket& sock, cmpp_smgtosp* msg, unsigned int& result);
  int RecvSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result);
  // The login read, before any PDU may be served: no automatic answers, and
  // the whole PDU, the wait for its first byte included, within one time-out.
  int RecvSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result, bool answer);
  // RecvSpMsg for a logged-in link's own reader, reading through the link's
  // kept bytes (one socket read serves every PDU that has arrived).
  int RecvSpMsgFrom(TCPSocket& sock, PduStream& stream, cmpp_sptosmg* msg, unsigned int& result);
  // RecvSmgMsg for the client's own receive thread of a logged-in link, through
  // the link's kept bytes. Library-internal: not exported.
  GWLINK_LOCAL int RecvSmgMsgFrom(TCPSocket& sock, PduStream& stream, cmpp_smgtosp* msg, unsigned int& result);

  // Protocol trace.
  int ComposeCmppPkg(cmpp_pkg* pkg, const void* data, int length);
  int TracePkg(cmpp_pkg* pkg);
  void LogHex(const std::string& prefix, const void* data, int length);
  // Hands a finished text to the log callback as the argument of "%s".
  void LogText(const std::string& text);

  int m_nTimeout;          // seconds, every send and receive
  LogCallback m_pfnLog;    // null: no trace
  std::atomic<uint32_t> m_nSeqId;
  char m_szIsmgCode[7];
  char m_szMiscId[5];
  std::atomic<uint16_t> m_nMsgIdSeq;
  std::atomic<uint32_t> m_nLinkSeq;
  std::atomic<uint32_t> m_nSmscSeq;

 private:
  int SendPdu(TCPSocket& sock, const unsigned char* pdu, uint32_t length, const char* prefix);
  void TracePdu(const char* prefix, const unsigned char* pdu, uint32_t length);
  // Reads header and body into pdu (kCmppMaxPduLength bytes); the reader result or 0.
  // wholeWithinTimeout: the first byte's wait counts against the PDU's time-out.
  int ReadPdu(TCPSocket& sock, unsigned char* pdu, bool spSide, bool wholeWithinTimeout = false,
              PduStream* stream = nullptr);
  int ReadSpMsg(TCPSocket& sock, cmpp_sptosmg* msg, unsigned int& result, bool answer, PduStream* stream);
  GWLINK_LOCAL int ReadSmgMsg(TCPSocket& sock, cmpp_smgtosp* msg, unsigned int& result, PduStream* stream);

  MySync* m_pSendLock;
  SendLockSource m_pfnSendLockSource;
};

}  // namespace gwlink
