// The test gateway: accepts SP connections, checks their logins, answers
// their PDUs in each connection's CMPP version, sends status reports and MOs,
// and obeys the operator's commands. Every step becomes an event line.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TCPSocket.h"
#include "tools/testgw/DelayQueue.h"
#include "tools/testgw/EventLog.h"
#include "tools/testgw/GwMsgId.h"
#include "tools/testgw/GwOptions.h"
#include "tools/testgw/GwPdu.h"
#include "tools/testgw/SpSession.h"

namespace testgw {

class TestGateway {
 public:
  TestGateway(const GatewayOptions& options, EventLog& log);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  // Listens and starts accepting; 0, or the socket error. *port receives the bound port.
  int Start(unsigned short* port);
  // Closes the listener and every connection and joins all threads.
  void Stop();
  // One command line; false once the command was "quit".
  bool HandleCommand(const std::string& line);

 private:
  // A status report waiting to be sent.
  struct ReportJob {
    uint64_t reportedId = 0;  // the Msg_Id value of the reported message
    std::string stat;
    std::string dest;          // the number the message went to
    std::string destId;        // Dest_Id of the DELIVER: the submit's Src_Id
    std::string serviceId;
    uint8_t destType = 0;
    uint32_t sessionId = 0;    // the connection that submitted; 0 when unknown
  };
  // What a report needs to know of a submit.
  struct SubmitInfo {
    std::string srcId;
    std::string serviceId;
    uint8_t destType = 0;
    uint32_t sessionId = 0;
  };

  void AcceptLoop();
  void RunSession(std::shared_ptr<SpSession> s);
  bool Login(SpSession& s, std::string* reason);
  void HandlePdu(SpSession& s, const Header& h, const std::vector<uint8_t>& pdu, bool* terminate);
  void OnSubmit(SpSession& s, const Header& h, const std::vector<uint8_t>& pdu);
  void ReapFinished();

  std::shared_ptr<SpSession> PickMoSession(uint32_t preferredId);
  void SendReport(const ReportJob& job);
  void HoldReport(const ReportJob& job);
  void RememberSubmit(uint64_t msgId, const SubmitInfo& info);

  void CommandMo(const std::vector<std::string>& args);
  void CommandReport(const std::vector<std::string>& args);
  void CommandDrop();
  void CommandStall(bool on);
  void CommandStats();
  void CommandError(const std::string& command, const std::string& reason);

  static constexpr size_t kMaxHeldReports = 10000;
  static constexpr size_t kMaxRememberedSubmits = 65536;

  const GatewayOptions m_options;
  EventLog& m_log;
  MsgIdMaker m_msgIds;
  std::atomic<uint32_t> m_deliverSeq{0};
  std::atomic<uint32_t> m_smscSeq{0};
  std::atomic<bool> m_refuse{false};
  std::atomic<bool> m_stall{false};  // submit answers are held, not sent
  std::atomic<bool> m_stopping{false};

  TCPSocket m_listener;
  std::thread m_acceptThread;
  DelayQueue m_reports;

  std::mutex m_lock;  // guards everything below
  uint32_t m_nextSessionId = 0;
  uint64_t m_loginCounter = 0;
  std::map<uint32_t, std::shared_ptr<SpSession>> m_sessions;
  std::map<uint32_t, std::thread> m_threads;
  std::vector<uint32_t> m_finished;
  std::deque<ReportJob> m_held;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> m_heldAnswers;  // session, CMPP_SUBMIT_RESP
  std::map<uint64_t, SubmitInfo> m_submits;
  std::deque<uint64_t> m_submitOrder;

  std::atomic<uint64_t> m_logins{0};
  std::atomic<uint64_t> m_refused{0};
  std::atomic<uint64_t> m_submitCount{0};
  std::atomic<uint64_t> m_reportsSent{0};
  std::atomic<uint64_t> m_mosSent{0};
  std::atomic<uint64_t> m_deliverResps{0};
};

}  // namespace testgw
