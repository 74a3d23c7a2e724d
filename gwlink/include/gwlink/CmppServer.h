// CCmppServer: the gateway side of CMPP 3.0. Listens on one port, checks each
// login through the owner's callback, keeps up to 255 logged-in SP connections,
// reads each on a thread of its own (the codec answers submits, queries,
// cancels, link tests and terminates), hands every PDU to the owner's message
// callback on a pool thread, and delivers MOs and status reports by service code.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gwlink/TCPSocket.h"
#include "gwlink/Cmpp.h"
#include "gwlink/Export.h"

namespace gwlink {

class CWorkerCmpp;

using SpMessageCallback = void (*)(cmpp_sptosmg msg);
// Decides one login. authenticationIsmg (16 bytes) and serviceCode (260 bytes)
// arrive zeroed; what the callback leaves there goes into the answer and the list.
using LoginCheckCallback = bool (*)(const char* sourceAddr, const unsigned char* authenticationSource,
                                    unsigned int timestamp, const char* peerAddress,
                                    unsigned char* authenticationIsmg, char* serviceCode);

class GWLINK_API CCmppServer : public CCmpp {
 public:
  static constexpr int kMaxClients = 255;
  static constexpr int kDefaultPort = 7890;
  // Status of the connect answer when the list has no room for another SP.
  static constexpr uint32_t kStatusListFull = 5;

  CCmppServer();
  ~CCmppServer() override;
  CCmppServer(const CCmppServer&) = delete;
  CCmppServer& operator=(const CCmppServer&) = delete;

  // 0 when listening; 1 when already running; else the socket error.
  int Start(const std::string& bindAddress, int port, SpMessageCallback onMessage, LogCallback log,
            LoginCheckCallback checkLogin, const std::string& ismgCode, const std::string& miscId,
            int socketTimeout);
  // Sends CMPP_DELIVER to the first listed SP (version not 0) whose service code
  // occurs in Dest_Id: 1 when there is none, else the send result.
  int Deliver(uint64_t Msg_Id, const char* Dest_Id, const char* Service_Id, unsigned char TP_pid,
              unsigned char TP_udhi, unsigned char Msg_Fmt, const char* Src_terminal_Id,
              unsigned char Src_terminal_type, unsigned char Registered_Delivery, unsigned char Msg_Length,
              const char* Msg_Content, const char* LinkID);
  void Release();

 protected:
  virtual int CmppServProc();
  virtual int CmppClientProc(TCPSocket* sock);

  int LocalListen();
  void AddToList(unsigned int sock, const char* sourceAddr, const char* serviceCode, int version);
  void RemoveFromList(unsigned int sock);
  unsigned int GetFromList(const char* sourceAddr);
  bool IsLogined(const char* text, unsigned int* sock);

  static void CmppServFunc(CCmppServer* server);
  struct ClientThreadArg;
  static void CmppClientFunc(ClientThreadArg* arg);

 private:
  friend class CWorkerCmpp;
  struct ClientEntry {
    unsigned int socket = 0;
    std::string sourceAddr;
    std::string serviceCode;
    int version = 0;
  };
  struct Internals;
  struct Connection;

  // Reads and decides one login: true when the SP is listed (its reads follow
  // on the same thread), false when the connection was closed.
  bool HandleLogin(TCPSocket& conn);
  static void LoginThenServe(ClientThreadArg* arg);
  static MySync* ConnectionSendLock(CCmpp* owner, unsigned int socket);
  std::shared_ptr<Connection> FindConnection(unsigned int socket);
  void BreakLink(Connection& conn);
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  TCPSocket m_Listen;
  int m_nPort;
  char m_szBindAddr[16];
  std::atomic<bool> m_bStop;
  ClientEntry m_Clients[kMaxClients];
  int m_nClientCount;
  std::atomic<int> m_nRunning;
  SpMessageCallback m_pfnMessage;
  LoginCheckCallback m_pfnCheckLogin;
  std::unique_ptr<Internals> m_p;  // pool, worker, server lock, thread tracking
};

}  // namespace gwlink
