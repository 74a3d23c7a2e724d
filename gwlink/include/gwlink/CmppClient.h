// CCmppClient: the SP side of CMPP 3.0. Logs in over one link (mode 0) or two
// (mode 1: MO and MT link on one port with version bytes 1 and 0; mode 2: MO
// link without login on its own port, MT link on another), sends submits,
// queries, cancels and link tests, reads each link on its own thread, hands
// every PDU to the owner's message callback on a pool thread, and logs a
// failed link in again by itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gwlink/Cmpp.h"
#include "gwlink/Export.h"

namespace gwlink {

class CWorkerCmpp;

using SmgMessageCallback = void (*)(cmpp_smgtosp msg);

class GWLINK_API CCmppClient : public CCmpp {
 public:
  static constexpr uint32_t kDefaultReconnectPauseMs = 5000;

  CCmppClient();
  ~CCmppClient() override;
  CCmppClient(const CCmppClient&) = delete;
  CCmppClient& operator=(const CCmppClient&) = delete;

  // 0 when logged in and running; 3 when running; 2 for a mode outside 0..2;
  // else the login's result (10 + Status for a refused login).
  int Start(const std::string& address, int port, const std::string& spCode, const std::string& secret,
            unsigned char version, int socketTimeout, SmgMessageCallback onMessage, int mode, LogCallback log);
  // The MO and MT ports of mode 2, used at the next connect of each link.
  void SetDoublePort(unsigned short moPort, unsigned short mtPort);
  // The pause between failed logins of a receive thread (5000 ms).
  void SetReconnectPause(uint32_t ms);

  // 1 when the sending link is down and cannot be logged in, else the send result
  // (4 when the PDU would exceed the 1024-byte build buffer). Msg_Id is a wire image;
  // Dest_terminal_Id holds DestUsr_tl numbers of 32 bytes each, back to back.
  int Submit(uint64_t Msg_Id, unsigned char Pk_total, unsigned char Pk_number, unsigned char Registered_Delivery,
             unsigned char Msg_Level, const char* Service_Id, unsigned char Fee_UserType,
             const char* Fee_terminal_Id, unsigned char Fee_terminal_type, unsigned char TP_pid,
             unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Msg_Src, const char* FeeType,
             const char* FeeCode, const char* Valid_Time, const char* At_Time, const char* Src_Id,
             unsigned char DestUsr_tl, const char* Dest_terminal_Id, unsigned char Dest_terminal_type,
             unsigned char Msg_Length, const char* Msg_Content, const char* LinkID);
  int Query(const char* Time, unsigned char Query_Type, const char* Query_Code);
  int Cancel(uint64_t Msg_Id);
  int ActiveTest();
  int Release();

 protected:
  virtual int RecvMoProc();
  virtual int RecvMtProc();

 private:
  friend class CWorkerCmpp;
  struct Link;
  struct Internals;

  int Connect();
  int Connect_Single();
  int Connect_MT();
  int Connect_MO();
  int Connect_Double();
  int Terminate();
  int ActiveTestMT();
  int ActiveTestMO();
  static void RecvMtFunc(CCmppClient* client);
  static void RecvMoFunc(CCmppClient* client);

  Link& SendingLink();
  int EnsureSendingLink();
  // texts: the link's four failure texts (create, connect, send, answer).
  int LoginLink(Link& link, const char* const* texts, unsigned short port, unsigned char version, bool login);
  int FailLogin(Link& link, const TCPSocket& sock, int result);
  void CloseRetired(Link& link);
  void DropSocket(Link& link);
  int TerminateLink(Link& link);
  int ReceiveLoop(Link& link, bool moLink);
  void PauseReconnect();

  std::atomic<bool> m_bStopped;
  char m_szAddress[16];
  unsigned short m_nPort;
  char m_szSpCode[7];
  char m_szSecret[21];
  unsigned char m_nVersion;
  std::atomic<uint32_t> m_nReconnectPauseMs;
  std::atomic<bool> m_bStarted;
  int m_nMode;
  std::atomic<unsigned short> m_nMoPort;
  std::atomic<unsigned short> m_nMtPort;
  SmgMessageCallback m_pfnMessage;
  std::unique_ptr<Internals> m_p;  // links, pool, worker, client lock, thread tracking
};

}  // namespace gwlink
