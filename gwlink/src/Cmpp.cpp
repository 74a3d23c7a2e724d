// CCmpp: construction, counters, new identifiers and every sender.
#include "gwlink/Cmpp.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Wire.h"
#include "common/MD5.h"
#include "common/MySync.h"
#include "platform/localtime.h"

namespace gwlink {

using detail::PduWriter;

namespace {

// Direction labels that SendPdu hands to TracePdu; the terminate and active-test PDUs use the
// two-way label because either side may send them.
constexpr char kSpToSmg[] = "SP->SMG:\r\n\t";
constexpr char kSmgToSp[] = "SMG->SP:\r\n\t";
constexpr char kBoth[] = "SP<->SMG:\r\n\t";

// MMDDHHMMSS of one instant.
std::string TenDigits(const platform::LocalTime& t) {
  // Ten digits plus the terminating NUL fit in 16 bytes when each field prints as two digits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// Takes the lock, if there is one, for one send and releases it on scope exit. Copying is deleted
// so each Lock is matched by exactly one Unlock.
class SendLockScope {
 public:
  explicit SendLockScope(MySync* lock) : lock_(lock) {
    if (lock_) lock_->Lock();
  }
  ~SendLockScope() {
    if (lock_) lock_->Unlock();
  }
  SendLockScope(const SendLockScope&) = delete;
  SendLockScope& operator=(const SendLockScope&) = delete;

 private:
  MySync* lock_;
};

}  // namespace

// The send lock and lock source start null, so a bare CCmpp sends without locking. All counters
// start at 0.
CCmpp::CCmpp()
    : m_nTimeout(0),
      m_pfnLog(nullptr),
      m_nSeqId(0),
      m_szIsmgCode{},
      m_szMiscId{},
      m_nMsgIdSeq(0),
      m_nLinkSeq(0),
      m_nSmscSeq(0),
      m_pSendLock(nullptr),
      m_pfnSendLockSource(nullptr) {}

// The atomics cannot be copied, so each counter is copied from a load. The send lock pointer is
// shared with the source object, not duplicated.
CCmpp::CCmpp(const CCmpp& other)
    : m_nTimeout(other.m_nTimeout),
      m_pfnLog(other.m_pfnLog),
      m_nSeqId(other.m_nSeqId.load()),
      m_nMsgIdSeq(other.m_nMsgIdSeq.load()),
      m_nLinkSeq(other.m_nLinkSeq.load()),
      m_nSmscSeq(other.m_nSmscSeq.load()),
      m_pSendLock(other.m_pSendLock),
      m_pfnSendLockSource(other.m_pfnSendLockSource) {
  std::memcpy(m_szIsmgCode, other.m_szIsmgCode, sizeof m_szIsmgCode);
  std::memcpy(m_szMiscId, other.m_szMiscId, sizeof m_szMiscId);
}

CCmpp& CCmpp::operator=(const CCmpp& other) {
  if (this == &other) return *this;
  m_nTimeout = other.m_nTimeout;
  m_pfnLog = other.m_pfnLog;
  m_nSeqId = other.m_nSeqId.load();
  std::memcpy(m_szIsmgCode, other.m_szIsmgCode, sizeof m_szIsmgCode);
  std::memcpy(m_szMiscId, other.m_szMiscId, sizeof m_szMiscId);
  m_nMsgIdSeq = other.m_nMsgIdSeq.load();
  m_nLinkSeq = other.m_nLinkSeq.load();
  m_nSmscSeq = other.m_nSmscSeq.load();
  m_pSendLock = other.m_pSendLock;
  m_pfnSendLockSource = other.m_pfnSendLockSource;
  return *this;
}

// Sockets need no start-up or clean-up on this platform.
CCmpp::~CCmpp() = default;

// fetch_add returns the value before the increment, so the first sequence ID after construction is
// 0.
uint32_t CCmpp::IncreaseSeqId() { return m_nSeqId.fetch_add(1); }
uint32_t CCmpp::GetSeqId() const { return m_nSeqId.load(); }
// The 16-bit counter wraps from 65535 back to 0, which keeps it inside the low 16 bits of
// GetMsgid.
uint16_t CCmpp::IncreaseMsgIdSeq() { return m_nMsgIdSeq.fetch_add(1); }
uint32_t CCmpp::IncreaseLinkSeqId() { return m_nLinkSeq.fetch_add(1); }
uint32_t CCmpp::IncreaseSmscSeqId() { return m_nSmscSeq.fetch_add(1); }
void CCmpp::SetSendLock(MySync* lock) { m_pSendLock = lock; }
void CCmpp::SetSendLockSource(SendLockSource source) { m_pfnSendLockSource = source; }

// The message ID is packed as month in bits 60–63, day in 55–59, hour in 50–54, minute in 44–49
// and second in 38–43. The ISMG code, masked to 22 bits, goes in bits 16–37 and the sequence in
// bits 0–15. For example, 1 second, code 1 and sequence 2 give (1<<38)+(1<<16)+2.
uint64_t CCmpp::GetMsgid() {
  platform::LocalTime t = platform::GetLocalTime();
  uint64_t code = std::strtoul(m_szIsmgCode, nullptr, 10) & 0x3FFFFFu;
  uint64_t seq = IncreaseMsgIdSeq();
  return (static_cast<uint64_t>(t.month) << 60) + (static_cast<uint64_t>(t.day) << 55) +
         (static_cast<uint64_t>(t.hour) << 50) + (static_cast<uint64_t>(t.minute) << 44) +
         (static_cast<uint64_t>(t.second) << 38) + (code << 16) + seq;
}

std::string CCmpp::GetDoneTime() { return TenDigits(platform::GetLocalTime()); }

// linkId must hold 21 bytes. Four characters of m_szMiscId, then YYMMDDhhmmss, then four sequence
// digits: 4+12+4 = 20. A sequence of 12345 becomes 2345.
void CCmpp::GetLinkId(char* linkId) {
  if (linkId == nullptr) return;
  platform::LocalTime t = platform::GetLocalTime();
  // Four sequence digits keep the LinkID at its 20 characters past 9999.
  unsigned seq = IncreaseLinkSeqId() % 10000u;
  // buf is zero-filled, so when m_szMiscId is shorter than four characters the 20 copied bytes end
  // in NULs rather than stack garbage.
  char buf[64] = {0};
  std::snprintf(buf, sizeof buf, "%.4s%02d%02d%02d%02d%02d%02d%04u", m_szMiscId, t.year % 100, t.month, t.day,
                t.hour, t.minute, t.second, seq);
  std::memcpy(linkId, buf, 20);
  linkId[20] = '\0';
}

// Zeroing the whole record first leaves any unused Source_Addr bytes and the remaining fields at
// 0. strnlen caps the name at the field's size, so spCode need not be NUL-terminated within it.
void CCmpp::m_SetConnPkg(cmpp_connect* pkg, const char* spCode, const char* secret, unsigned char version) {
  std::string digits = TenDigits(platform::GetLocalTime());
  std::memset(pkg, 0, sizeof *pkg);
  size_t nameLength = spCode ? strnlen(spCode, sizeof pkg->Source_Addr) : 0;
  if (nameLength) std::memcpy(pkg->Source_Addr, spCode, nameLength);

  // The authenticator is MD5 over the name bytes, nine zero bytes, the secret and the ten
  // timestamp digits, in that order. The same digits are written to Timestamp, so the peer can
  // rebuild the hash from the packet.
  static const unsigned char kNineZeros[9] = {0};
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(pkg->Source_Addr), static_cast<unsigned>(nameLength));
  md5.update(kNineZeros, sizeof kNineZeros);
  if (secret) md5.update(reinterpret_cast<const unsigned char*>(secret), static_cast<unsigned>(std::strlen(secret)));
  md5.update(reinterpret_cast<const unsigned char*>(digits.data()), 10);
  md5.finalize();
  md5.raw_digest(pkg->AuthenticationSource);

  pkg->Version = version;
  // MMDDHHMMSS read as a number is at most 1231235959, which fits in 32 bits before the byte-order
  // swap.
  pkg->Timestamp = htonl(static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10)));
}

int CCmpp::SendPdu(TCPSocket& sock, const unsigned char* pdu, uint32_t length, const char* prefix) {
  int r;
  {
    // A lock source, when set, decides the lock for each send; otherwise the fixed send lock is
    // used. CCmppClient installs a source that returns a link's send lock only on that link's
    // receive thread. Its other senders already hold the lock, so they get null and lock nothing
    // here.
    SendLockScope guard(m_pfnSendLockSource ? m_pfnSendLockSource(this, sock.m_hSocket) : m_pSendLock);
    r = sock.Send(reinterpret_cast<const char*>(pdu), static_cast<int>(length), m_nTimeout);
  }
  // The trace runs after the lock is released, so logging does not hold up other senders. The PDU
  // is traced whether or not Send succeeded.
  if (m_pfnLog) TracePdu(prefix, pdu, length);
  // Returns TCPSocket::Send's result unchanged: 0, 5 for a time-out, -1 for peer closed, or a
  // socket error code.
  return r;
}

int CCmpp::SendConnect(TCPSocket& sock, uint32_t seq, const char* spCode, const char* secret,
                       unsigned char version) {
  cmpp_connect body;
  m_SetConnPkg(&body, spCode, secret, version);
  PduWriter w(CMPP_CONNECT, seq);
  w.Bytes(&body, sizeof body);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSpToSmg);
}

int CCmpp::SendTerminate(TCPSocket& sock, uint32_t seq) {
  PduWriter w(CMPP_TERMINATE, seq);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kBoth);
}

int CCmpp::SendSubmit(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, unsigned char Pk_total,
                      unsigned char Pk_number, unsigned char Registered_Delivery, unsigned char Msg_Level,
                      const char* Service_Id, unsigned char Fee_UserType, const char* Fee_terminal_Id,
                      unsigned char Fee_terminal_type, unsigned char TP_pid, unsigned char TP_udhi,
                      unsigned char Msg_Fmt, const char* Msg_Src, const char* FeeType, const char* FeeCode,
                      const char* Valid_Time, const char* At_Time, const char* Src_Id, unsigned char DestUsr_tl,
                      const char* Dest_terminal_Id, unsigned char Dest_terminal_type, unsigned char Msg_Length,
                      const char* Msg_Content, const char* LinkID) {
  // 163 is the 12-byte header plus 151 bytes of fixed body fields. Two destinations and a 70-byte
  // message give 163+64+70 = 297.
  uint32_t total = 163u + 32u * DestUsr_tl + Msg_Length;
  if (total > kCmppBuildBufferLength) return 4;  // refused: it does not fit the build buffer
  PduWriter w(CMPP_SUBMIT, seq);
  w.Wire64(Msg_Id);
  w.U8(Pk_total);
  w.U8(Pk_number);
  w.U8(Registered_Delivery);
  w.U8(Msg_Level);
  w.Text(Service_Id, 10);
  w.U8(Fee_UserType);
  w.Text(Fee_terminal_Id, 32);
  w.U8(Fee_terminal_type);
  w.U8(TP_pid);
  w.U8(TP_udhi);
  w.U8(Msg_Fmt);
  w.Text(Msg_Src, 6);
  w.Text(FeeType, 2);
  w.Text(FeeCode, 6);
  w.Text(Valid_Time, 17);
  w.Text(At_Time, 17);
  w.Text(Src_Id, 21);
  w.U8(DestUsr_tl);
  // Dest_terminal_Id is read as DestUsr_tl consecutive 32-byte entries.
  w.Bytes(Dest_terminal_Id, 32u * DestUsr_tl);
  w.U8(Dest_terminal_type);
  w.U8(Msg_Length);
  w.Bytes(Msg_Content, Msg_Length);
  w.Text(LinkID, 20);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSpToSmg);
}

int CCmpp::SendQuery(TCPSocket& sock, uint32_t seq, const char* Time, unsigned char Query_Type,
                     const char* Query_Code) {
  PduWriter w(CMPP_QUERY, seq);
  w.Text(Time, 8);
  w.U8(Query_Type);
  w.Text(Query_Code, 10);
  w.Bytes(nullptr, 8);  // Reserve
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSpToSmg);
}

int CCmpp::SendCancel(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id) {
  PduWriter w(CMPP_CANCEL, seq);
  w.Wire64(Msg_Id);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSpToSmg);
}

int CCmpp::SendActiveTest(TCPSocket& sock, uint32_t seq) {
  PduWriter w(CMPP_ACTIVE_TEST, seq);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kBoth);
}

// The deliver response echoes the deliver's Msg_Id and sequence so the gateway can match it.
int CCmpp::SendDeliverResp(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, uint32_t Result) {
  PduWriter w(CMPP_DELIVER_RESP, seq);
  w.Wire64(Msg_Id);
  w.U32(Result);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSpToSmg);
}

int CCmpp::SendConnectResp(TCPSocket& sock, uint32_t seq, uint32_t Status, const unsigned char* AuthenticationISMG,
                           unsigned char Version) {
  PduWriter w(CMPP_CONNECT_RESP, seq);
  w.U32(Status);
  w.Bytes(AuthenticationISMG, 16);
  w.U8(Version);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSmgToSp);
}

int CCmpp::SendTerminateResp(TCPSocket& sock, uint32_t seq) {
  PduWriter w(CMPP_TERMINATE_RESP, seq);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kBoth);
}

int CCmpp::SendSubmitResp(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, uint32_t Result) {
  PduWriter w(CMPP_SUBMIT_RESP, seq);
  w.Wire64(Msg_Id);
  w.U32(Result);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSmgToSp);
}

int CCmpp::SendQueryResp(TCPSocket& sock, uint32_t seq, const char* Time, unsigned char Query_Type,
                         const char* Query_Code, uint32_t MT_TLMsg, uint32_t MT_Tlusr, uint32_t MT_Scs,
                         uint32_t MT_WT, uint32_t MT_FL, uint32_t MO_Scs, uint32_t MO_WT, uint32_t MO_FL) {
  PduWriter w(CMPP_QUERY_RESP, seq);
  w.Text(Time, 8);
  w.U8(Query_Type);
  w.Text(Query_Code, 10);
  // The eight counters are written in this order, each as a 32-bit field.
  for (uint32_t v : {MT_TLMsg, MT_Tlusr, MT_Scs, MT_WT, MT_FL, MO_Scs, MO_WT, MO_FL}) w.U32(v);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSmgToSp);
}

int CCmpp::SendDeliver(TCPSocket& sock, uint32_t seq, uint64_t Msg_Id, const char* Dest_Id, const char* Service_Id,
                       unsigned char TP_pid, unsigned char TP_udhi, unsigned char Msg_Fmt,
                       const char* Src_terminal_Id, unsigned char Src_terminal_type,
                       unsigned char Registered_Delivery, unsigned char Msg_Length, const char* Msg_Content,
                       const char* LinkID) {
  // A body longer than 160 bytes is refused with -1 before anything is built or sent.
  if (Msg_Length > 160) return -1;
  PduWriter w(CMPP_DELIVER, seq);
  w.Wire64(Msg_Id);
  w.Text(Dest_Id, 21);
  w.Text(Service_Id, 10);
  w.U8(TP_pid);
  w.U8(TP_udhi);
  w.U8(Msg_Fmt);
  w.Text(Src_terminal_Id, 32);
  w.U8(Src_terminal_type);
  w.U8(Registered_Delivery);
  w.U8(Msg_Length);
  w.Bytes(Msg_Content, Msg_Length);
  w.Text(LinkID, 20);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSmgToSp);
}

int CCmpp::SendCancelResp(TCPSocket& sock, uint32_t seq, uint32_t Success_Id) {
  PduWriter w(CMPP_CANCEL_RESP, seq);
  w.U32(Success_Id);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kSmgToSp);
}

int CCmpp::SendActiveTestResp(TCPSocket& sock, uint32_t seq) {
  PduWriter w(CMPP_ACTIVE_TEST_RESP, seq);
  // The active-test response carries a single body byte, set to 0.
  w.U8(0);
  uint32_t n = w.Finish();
  return SendPdu(sock, w.Data(), n, kBoth);
}

}  // namespace gwlink
