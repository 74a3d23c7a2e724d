/*
 * Runs the simulated gateway around the process-wide server. StartGateway brings up the display
 * queue, the log file and the display thread before it starts the server with CheckLogin and
 * OnSpMessage as callbacks. StopGateway takes them down again. CheckLogin matches a login against
 * the client table and fills the answer digest and service code. OnSpMessage answers each submit
 * that asks for a report with one status report per destination.
 */
#include "gwsim/core/Gateway.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/ReportTime.h"
#include "gwsim/core/ClientTable.h"
#include "gwsim/core/LogFile.h"
#include "gwsim/core/LogSystem.h"
#include "gwsim/core/MessageBoxPrintf.h"
#include "gwsim/core/SimSettings.h"
#include "platform/localtime.h"

namespace gwsim {
namespace {

// Read and written by start, stop and IsGatewayRunning without a lock.
std::atomic<bool> g_running{false};

// Writes the 16-byte raw MD5 digest to out.
void Digest(const std::string& input, unsigned char* out) {
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  md5.finalize();
  md5.raw_digest(out);
}

// A fixed-width wire field as a terminated text.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return gwlink::GetSubStr(field, static_cast<int>(N));
}

}  // namespace

gwlink::CCmppServer& Server() {
  static gwlink::CCmppServer server;
  return server;
}

bool IsGatewayRunning() { return g_running.load(); }

// A start that the settings made fail names the setting, its value and the
// file, so that the tester knows what to change.
static std::string SettingHint(int result, const CSimSettings& s) {
  // Any other result returns an empty hint, and StartGateway then shows only the bare failure
  // message.
  char text[1024];
  const char* file = s.path.c_str();
  switch (result) {
    case 10049:  // no such local address
      std::snprintf(text, sizeof text, "设置 servip=\"%s\" 不是本机的 IPv4 地址 (%s, [serv_cfg]).", s.servip.c_str(), file);
      break;
    case 10048:  // in use
      std::snprintf(text, sizeof text, "设置 servport=%d: 这个端口已被占用 (%s, [serv_cfg]).", s.servport, file);
      break;
    case 10013:  // a privileged port
      std::snprintf(text, sizeof text, "设置 servport=%d: 小于 1024 的端口需要管理员权限 (%s, [serv_cfg]).", s.servport,
                    file);
      break;
    default:
      return {};
  }
  return text;
}

bool StartGateway() {
  // A second start while running returns true without starting anything again.
  if (g_running) return true;
  std::string hint;
  CreateDisplayQueue();
  ResetLogDate();
  // The do/while(false) lets each failed step break out to the shared failure path below.
  do {
    if (!CreateLogDirectory()) {
      LogEvent("创建日志目录失败.\r\n");
      break;
    }
    if (!SetLogFile()) {
      LogEvent("创建日志文件失败.\r\n");
      break;
    }
    if (!StartLogSystemEvent()) {
      LogEvent("启动模块失败.\r\n");
      break;
    }
    const CSimSettings& s = Settings();
    // A result of 0 means started; any other result is logged and turned into a hint when it is
    // one of the known setting errors.
    int r = Server().Start(s.servip, s.servport, OnSpMessage, LogEvent, CheckLogin, s.ismg_id, s.miscid,
                           s.sockettimeout);
    if (r == 0) {
      LogEvent("网关服务启动.\r\n");
      g_running = true;
      return true;
    }
    LogEvent("CMPP模块初始化失败,错误码: %d.\r\n", r);
    hint = SettingHint(r, s);
  } while (false);
  if (hint.empty()) MessageBoxPrintf("系统启动失败!");
  else MessageBoxPrintf("系统启动失败!\n\n%s", hint.c_str());
  LogEvent("系统退出.\r\n");
  // Also runs after a partial start, taking down whatever steps had already been set up.
  StopGateway();
  return false;
}

bool StopGateway() {
  // The stop flag comes first so the display thread takes no further text. The server is released
  // while the queue still exists, so its last texts are kept. After the wait, CloseDisplayQueue
  // shows what remains, and the display is spilled before the file closes.
  SetDisplayStopFlag();
  LogEvent("网关服务停止.\r\n");
  Server().Release();
  SignalDisplayStop();
  WaitLogSystemEventEnd();
  CloseDisplayQueue();
  SpillDisplayToLogFile();
  CloseLogFile();
  g_running = false;
  return true;
}

void CalcAuthenticationSource(const char* loginCode, const char* secret, unsigned int timestamp,
                              unsigned char* digest) {
  char digits[16];
  // The timestamp is padded to ten digits, so 5 becomes "0000000005". The largest unsigned value,
  // 4294967295, also has ten digits and fits the buffer.
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  std::string input = loginCode;
  // The zero bytes are appended as characters of the std::string. Concatenating a char pointer
  // would stop at the first zero.
  input.append(9, '\0');
  input += secret;
  input += digits;
  Digest(input, digest);
}

void CalcAuthenticationIsmg(uint32_t status, const unsigned char* authenticationSource, const char* secret,
                            unsigned char* digest) {
  // Network order makes the four status bytes, and so the digest, the same on any host byte order.
  uint32_t wireStatus = htonl(status);
  std::string input(reinterpret_cast<const char*>(&wireStatus), 4);
  input.append(reinterpret_cast<const char*>(authenticationSource), 16);
  input += secret;
  Digest(input, digest);
}

bool CheckLogin(const char* sourceAddr, const unsigned char* authenticationSource, unsigned int timestamp,
                const char* peerAddress, unsigned char* authenticationIsmg, char* serviceCode) {
  ClientTable& table = Clients();
  // The table lock is held for the whole scan, so a concurrent ParseClientLists cannot change an
  // entry during the check.
  std::lock_guard<std::mutex> g(table.Lock());
  for (int i = 0; i < table.CountLocked(); ++i) {
    const ClientInfo& c = table.EntryLocked(i);
    if (c.icpid != sourceAddr) continue;
    // The first entry with the login code alone decides.
    if (c.validip != peerAddress) return false;
    unsigned char expected[16];
    CalcAuthenticationSource(sourceAddr, c.pwd.c_str(), timestamp, expected);
    // Compares all 16 digest bytes. A mismatch rejects the login, with no other entry tried.
    if (std::memcmp(expected, authenticationSource, 16) != 0) return false;
    // The answer digest is built with status 0 over the peer's own AuthenticationSource.
    CalcAuthenticationIsmg(0, authenticationSource, c.pwd.c_str(), authenticationIsmg);
    // Writes at most 260 bytes, the terminator included.
    std::snprintf(serviceCode, 260, "%s", c.spid.c_str());
    return true;
  }
  return false;
}

void OnSpMessage(gwlink::cmpp_sptosmg msg) {
  std::printf("**smg receive msg,len = %d, cmd = 0x%08x, seq = %d**\r\n", static_cast<int>(msg.Total_Length),
              static_cast<unsigned>(msg.Command_Id), static_cast<int>(msg.Sequence_Id));
  const gwlink::cmpp_submit& submit = msg.Body.Submit;
  // Any other message gets only the trace line above. Submits without Registered_Delivery 1 get no
  // report.
  if (msg.Command_Id != gwlink::CMPP_SUBMIT || submit.Registered_Delivery != 1) return;

  gwlink::CCmppServer& server = Server();
  // Kept in wire order. hton64 turns it into a number for the arithmetic below.
  const uint64_t submitted = submit.Msg_Id;  // wire image of X
  // Both report times are YYMMDDHHMM on the wire; GetDoneTime and the Msg_Id
  // text keep their own MMDDHHMMSS for the library's other callers.
  const std::string submitTime = MsgIdReportTime(gwlink::hton64(submitted), platform::GetLocalTime());
  const std::string srcId = FieldText(submit.Src_Id);
  const std::string serviceId = FieldText(submit.Service_Id);
  // At most 100 destinations are reported, so a DestUsr_tl of 150 gives 100 reports.
  const unsigned destCount = submit.DestUsr_tl <= 100 ? submit.DestUsr_tl : 100;

  for (unsigned i = 0; i < destCount; ++i) {
    const std::string dest = FieldText(submit.Dest_terminal_Id[i]);
    gwlink::cmpp_status_report report;
    // Zeroing leaves every field shorter than its width zero-padded.
    std::memset(&report, 0, sizeof report);
    // Destination i gets the submitted id plus i, put back into wire order. Three destinations get
    // X, X+1 and X+2.
    report.Msg_Id = gwlink::hton64(gwlink::hton64(submitted) + i);
    server.IncreaseMsgIdSeq();
    // Seven bytes with no terminator; the rest of the field stays zero from the memset.
    std::memcpy(report.Stat, "DELIVRD", 7);
    std::memcpy(report.Submit_time, submitTime.data(), std::min<size_t>(submitTime.size(), 10));
    // Taken again for each destination, so later reports may carry a later done time.
    const std::string doneTime = ReportTimeText(platform::GetLocalTime());
    std::memcpy(report.Done_time, doneTime.data(), std::min<size_t>(doneTime.size(), 10));
    std::memcpy(report.Dest_terminal_Id, dest.data(), std::min<size_t>(dest.size(), 32));
    report.SMSC_sequence = htonl(server.IncreaseSmscSeqId());

    // A failed Deliver is only logged, and the loop goes on with the next destination.
    int r = server.Deliver(gwlink::hton64(server.GetMsgid()), srcId.c_str(), serviceId.c_str(), 0, 0, 0,
                           dest.c_str(), submit.Dest_terminal_type, 1, sizeof report,
                           reinterpret_cast<const char*>(&report), "");
    if (r != 0) LogEvent("回复状态报告失败.\r\n");
  }
}

}  // namespace gwsim
