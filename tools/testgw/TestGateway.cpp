/*
 * Runs the gateway's threads: one accept thread, one reader thread per SP connection, and the
 * DelayQueue m_reports that fires delayed status reports. Each connection thread runs Login and
 * then loops ReadPdu and HandlePdu until a read fails or CMPP_TERMINATE arrives. On exit it
 * removes its session and lists its id in m_finished, so the next accept (ReapFinished) or Stop
 * joins it. Accepted submits are answered, logged and remembered; when reports are wanted, each
 * destination gets a queued report that SendReport sends as a CMPP_DELIVER on an MO-capable
 * session, or keeps in m_held until one logs in. m_lock guards the session maps, held queues and
 * login fields.
 */
#include "tools/testgw/TestGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "common/ReportTime.h"
#include "platform/localtime.h"
#include "tools/testgw/GwAuth.h"
#include "relay/cmpp/MsgId.h"

namespace testgw {

namespace {

// Uses IPv4 sockaddr_in; when getpeername fails the socket's stored peer address is returned
// instead of "ip:port".
std::string PeerText(const TCPSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(static_cast<int>(s.m_hSocket), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return s.m_strPeerAddress;
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string CommandText(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", id);
  return buf;
}

// Maps ReadPdu results to the text of a CLOSED or login reason; the Header is only read for
// kBadTotalLength, where ReadPdu decoded it before refusing.
std::string ReadFailureText(int r, const Header& h) {
  if (r == TCPSocket::kPeerClosed) return "peer closed";
  if (r == TCPSocket::kTimeout) return "time-out inside a PDU";
  if (r == SpSession::kBadTotalLength) return "Total_Length " + std::to_string(h.Total_Length) + " out of range";
  return "socket error " + std::to_string(r);
}

// Each item passes through EscapeText before the comma join, because OnSubmit adds the result with
// AddRaw; no items give an empty string.
std::string JoinEscaped(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += EscapeText(item);
  }
  return out;
}

}  // namespace

TestGateway::TestGateway(const GatewayOptions& options, EventLog& log)
    : m_options(options), m_log(log), m_msgIds(options.ismgCode) {}

TestGateway::~TestGateway() { Stop(); }

// The port is read back with getsockname, so a configured port 0 reports the port the system
// picked. The report queue and accept thread start only once Bind and Listen have succeeded.
int TestGateway::Start(unsigned short* port) {
  int r = m_listener.Create(SOCK_STREAM);
  if (r != 0) return r;
  r = m_listener.Bind(m_options.port, m_options.bindAddress.c_str());
  if (r == 0) r = m_listener.Listen(64);
  if (r != 0) {
    m_listener.Close();
    return r;
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(static_cast<int>(m_listener.m_hSocket), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  m_reports.Start();
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return 0;
}

void TestGateway::Stop() {
  // exchange makes only the first call do the work; the destructor's later call returns at once.
  if (m_stopping.exchange(true)) return;
  // Wake the accept thread first; the handle is released only after it has ended.
  if (m_listener.m_hSocket != 0) ::shutdown(static_cast<int>(m_listener.m_hSocket), SHUT_RDWR);
  if (m_acceptThread.joinable()) m_acceptThread.join();
  m_listener.Close();
  m_reports.Stop();
  // Session threads are swapped out under m_lock but joined outside it, because each one takes
  // m_lock at the end of RunSession; joining under the lock would deadlock. m_finished is cleared
  // because those ids are among the swapped threads.
  std::map<uint32_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Shutdown wakes each reader blocked in poll, so its thread runs to its end and erases its own
    // session.
    for (auto& [id, s] : m_sessions) s->Shutdown("gateway stopped");
    threads.swap(m_threads);
    m_finished.clear();
  }
  for (auto& [id, t] : threads) t.join();
}

void TestGateway::AcceptLoop() {
  while (!m_stopping) {
    TCPSocket client;
    int r = m_listener.Accept(&client);
    // Stop's shutdown of the listener makes Accept return; a client accepted in that same moment
    // is closed, not served.
    if (m_stopping) {
      if (r == 0 && client.m_hSocket != TCPSocket::kInvalidSocket) client.Close();
      break;
    }
    if (r != 0 || client.m_hSocket == TCPSocket::kInvalidSocket) {
      if (r != 0) m_log.Write(EventLine("ERROR").Add("op", "accept").Add("code", r));
      // A short pause keeps a repeatedly failing Accept from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Called before m_lock is taken here, because ReapFinished takes that lock itself and then
    // joins threads.
    ReapFinished();
    const std::string peer = PeerText(client);
    std::lock_guard<std::mutex> g(m_lock);
    // The limit counts sessions still in m_sessions, that is, those whose thread has not yet
    // removed itself.
    if (m_sessions.size() >= m_options.maxSessions) {
      client.Close();
      m_log.Write(EventLine("REJECTED").Add("peer", peer).Add("reason", "max-sessions"));
      continue;
    }
    const uint32_t id = ++m_nextSessionId;
    // The shared_ptr captured by the thread keeps the session alive while PickMoSession or
    // SendReport may hold another copy after it left m_sessions.
    auto s = std::make_shared<SpSession>(id, client, peer);
    m_sessions[id] = s;
    m_threads[id] = std::thread([this, s] { RunSession(s); });
  }
}

void TestGateway::ReapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Ids whose thread Stop has already taken out of m_threads are skipped.
    for (uint32_t id : m_finished) {
      auto it = m_threads.find(id);
      if (it == m_threads.end()) continue;
      done.push_back(std::move(it->second));
      m_threads.erase(it);
    }
    m_finished.clear();
  }
  // These threads have already left m_lock and only write their CLOSED line, so the joins outside
  // the lock are short.
  for (std::thread& t : done) t.join();
}

// The reason comes from the read failure or "terminated", but a Shutdown reason such as "gateway
// stopped" or a send failure replaces it. The read failure it causes says less.
void TestGateway::RunSession(std::shared_ptr<SpSession> s) {
  std::string reason;
  if (Login(*s, &reason)) {
    for (;;) {
      std::vector<uint8_t> pdu;
      Header h;
      int r = s->ReadPdu(&pdu, &h);
      if (r != 0) {
        reason = ReadFailureText(r, h);
        break;
      }
      bool terminate = false;
      HandlePdu(*s, h, pdu, &terminate);
      if (terminate) {
        reason = "terminated";
        break;
      }
    }
  }
  const std::string shut = s->ShutdownReason();
  if (!shut.empty()) reason = shut;
  s->Close();
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Cleared under m_lock, the same lock PickMoSession holds, so no report is sent to this
    // session afterwards.
    s->loggedIn = false;
    m_sessions.erase(s->Id());
    // A thread cannot join itself, so its id is left for ReapFinished or Stop.
    m_finished.push_back(s->Id());
  }
  m_log.Write(EventLine("CLOSED").Add("conn", s->Id()).Add("peer", s->Peer()).Add("reason", reason));
}

bool TestGateway::Login(SpSession& s, std::string* reason) {
  std::vector<uint8_t> pdu;
  Header h;
  int r = s.ReadPdu(&pdu, &h);
  if (r != 0) {
    *reason = ReadFailureText(r, h);
    return false;
  }
  if (h.Command_Id != CMPP_CONNECT) {
    *reason = "first PDU " + CommandText(h.Command_Id) + " is not CMPP_CONNECT";
    return false;
  }
  ConnectPdu c;
  if (DecodeConnect(pdu.data(), pdu.size(), &c) != kDecodeOk) {
    *reason = "CMPP_CONNECT of " + std::to_string(pdu.size()) + " bytes";
    return false;
  }
  // Version 0 or 1 marks an MT-only or MO-only link; its layouts are the configured ones.
  const bool linkMarker = c.Version == 0 || c.Version == 1;
  // Examples: Version 0 uses the configured layout and takes no MOs; 1 uses the configured layout
  // and takes MOs; 0x20 gives 2.0 and 0x30 gives 3.0, both taking MOs.
  const Layout layout = LayoutOf(linkMarker ? m_options.version : c.Version);
  const bool moCapable = c.Version != 0;

  uint32_t status = 0;
  std::string refusal;
  uint8_t expected[16];
  CalcAuthenticationSource(c.Source_Addr, m_options.secret, c.Timestamp, expected);
  // The checks run in this order and the first that fails names the refusal; every refusal answers
  // status 3.
  if (m_refuse) {
    status = 3;
    refusal = "refuse on";
  } else if (c.Source_Addr != m_options.login) {
    status = 3;
    refusal = "unknown login";
  } else if (!DigestsEqual(expected, c.AuthenticationSource)) {
    status = 3;
    refusal = "wrong AuthenticationSource";
  }
  uint8_t ismg[16] = {};
  // The ISMG digest is computed only on success; a refusal sends sixteen zero bytes.
  if (status == 0) CalcAuthenticationIsmg(layout, status, c.AuthenticationSource, m_options.secret, ismg);
  // The answer is sent even on refusal. Login state is set only when status is 0 and the send
  // worked, under m_lock, because PickMoSession reads these fields.
  const int sent = s.Send(EncodeConnectResp(layout, h.Sequence_Id, status, ismg, VersionByteOf(layout)));
  if (status == 0 && sent == 0) {
    std::lock_guard<std::mutex> g(m_lock);
    s.layout = layout;
    s.versionByte = c.Version;
    s.moCapable = moCapable;
    s.loginName = c.Source_Addr;
    // The counter only grows, so PickMoSession can prefer the newest login.
    s.loginOrder = ++m_loginCounter;
    s.loggedIn = true;
  }
  EventLine e("LOGIN");
  e.Add("conn", s.Id()).Add("peer", s.Peer()).Add("name", c.Source_Addr).Add("version", c.Version);
  e.Add("cmpp", LayoutName(layout)).Add("link", c.Version == 0 ? "mt" : c.Version == 1 ? "mo" : "both");
  e.Add("status", status);
  if (!refusal.empty()) e.Add("reason", refusal);
  m_log.Write(e);

  if (status != 0) {
    ++m_refused;
    *reason = "login refused";
    return false;
  }
  if (sent != 0) {
    *reason = "CMPP_CONNECT_RESP not sent (" + std::to_string(sent) + ")";
    return false;
  }
  ++m_logins;
  // Held reports are swapped out under m_lock and sent outside it, since SendReport takes the lock
  // through PickMoSession. A report that still finds no session, or fails to send, goes back into
  // m_held through HoldReport.
  if (moCapable) {
    std::deque<ReportJob> held;
    {
      std::lock_guard<std::mutex> g(m_lock);
      held.swap(m_held);
    }
    for (const ReportJob& job : held) SendReport(job);
  }
  return true;
}

void TestGateway::HandlePdu(SpSession& s, const Header& h, const std::vector<uint8_t>& pdu, bool* terminate) {
  switch (h.Command_Id) {
    case CMPP_SUBMIT:
      OnSubmit(s, h, pdu);
      break;
    case CMPP_DELIVER_RESP: {
      DeliverRespPdu d;
      int dr = DecodeDeliverResp(s.layout, pdu.data(), pdu.size(), &d);
      if (dr != kDecodeOk) {
        m_log.Write(EventLine("BAD_PDU").Add("conn", s.Id()).Add("cmd", CommandText(h.Command_Id))
                        .Add("seq", h.Sequence_Id).Add("length", h.Total_Length).Add("result", dr));
        break;
      }
      ++m_deliverResps;
      m_log.Write(EventLine("DELIVER_RESP").Add("conn", s.Id()).Add("seq", h.Sequence_Id)
                      .Add("msgid", relay::MsgIdFromWire(d.Msg_Id)).Add("result", d.Result));
      break;
    }
    case CMPP_ACTIVE_TEST:
      s.Send(EncodeActiveTestResp(h.Sequence_Id));
      m_log.Write(EventLine("ACTIVE_TEST").Add("conn", s.Id()).Add("seq", h.Sequence_Id));
      break;
    case CMPP_TERMINATE:
      s.Send(EncodeHeaderOnly(CMPP_TERMINATE_RESP, h.Sequence_Id));
      m_log.Write(EventLine("TERMINATE").Add("conn", s.Id()).Add("seq", h.Sequence_Id));
      *terminate = true;
      break;
    case CMPP_QUERY: {
      uint8_t type = 0;
      std::string code;
      // The answer echoes the type and code DecodeQuery gave back; its result is not checked.
      DecodeQuery(pdu.data(), pdu.size(), &type, &code);
      s.Send(EncodeQueryResp(h.Sequence_Id, type, code));
      m_log.Write(EventLine("QUERY").Add("conn", s.Id()).Add("seq", h.Sequence_Id));
      break;
    }
    case CMPP_CANCEL:
      // successId is 0 only for a PDU of exactly 20 bytes (12 header plus 8), otherwise 1.
      s.Send(EncodeCancelResp(h.Sequence_Id, pdu.size() == 20 ? 0 : 1));
      m_log.Write(EventLine("CANCEL").Add("conn", s.Id()).Add("seq", h.Sequence_Id));
      break;
    default:
      // Responses to nothing we asked, a repeated CMPP_CONNECT, unknown commands: no answer.
      m_log.Write(EventLine("UNHANDLED").Add("conn", s.Id()).Add("cmd", CommandText(h.Command_Id))
                      .Add("seq", h.Sequence_Id).Add("length", h.Total_Length));
      break;
  }
}

void TestGateway::OnSubmit(SpSession& s, const Header& h, const std::vector<uint8_t>& pdu) {
  SubmitPdu sp;
  const int dr = DecodeSubmit(s.layout, pdu.data(), pdu.size(), &sp);
  // A failed decode still takes one Msg_Id, so the answer and the BAD_PDU line carry one. Next(n)
  // is asked for n ids, and destination i is later reported as MsgIdPlus(msgId, i).
  const unsigned n = dr == kDecodeOk ? static_cast<unsigned>(sp.Dest_terminal_Id.size()) : 1;
  const uint64_t msgId = m_msgIds.Next(n);
  uint8_t wire[8];
  relay::MsgIdToWire(msgId, wire);
  // A decode failure answers its own code, 1 or 4. Otherwise the configured result applies, unless
  // a segment of a long message has an override. Example: Pk_total 3, Pk_number 2 and
  // segmentResults {2: 8} answer 8.
  uint32_t result = dr != kDecodeOk ? static_cast<uint32_t>(dr) : m_options.submitResult;
  if (dr == kDecodeOk && sp.Pk_total > 1) {
    auto segment = m_options.segmentResults.find(sp.Pk_number);
    if (segment != m_options.segmentResults.end()) result = segment->second;
  }
  std::vector<uint8_t> answer = EncodeSubmitResp(s.layout, h.Sequence_Id, wire, result);
  bool held = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // While answers are held, the CMPP_SUBMIT_RESP is queued with the session id instead of being
    // sent.
    if (m_holdAnswers) m_heldAnswers.emplace_back(s.Id(), std::move(answer));
    held = m_holdAnswers;
  }
  if (!held) s.Send(answer);
  if (dr != kDecodeOk) {
    m_log.Write(EventLine("BAD_PDU").Add("conn", s.Id()).Add("cmd", CommandText(h.Command_Id))
                    .Add("seq", h.Sequence_Id).Add("length", h.Total_Length).Add("result", dr)
                    .Add("msgid", msgId));
    return;
  }
  ++m_submitCount;
  EventLine e("SUBMIT");
  e.Add("conn", s.Id()).Add("version", s.versionByte).Add("cmpp", LayoutName(s.layout));
  e.Add("seq", h.Sequence_Id).Add("msgid", msgId);
  e.Add("pk_total", sp.Pk_total).Add("pk_number", sp.Pk_number).Add("registered_delivery", sp.Registered_Delivery);
  e.Add("msg_level", sp.Msg_Level).Add("service_id", sp.Service_Id).Add("msg_fmt", sp.Msg_Fmt);
  e.Add("msg_src", sp.Msg_Src).Add("src_id", sp.Src_Id).Add("dest_count", n);
  e.AddRaw("dests", JoinEscaped(sp.Dest_terminal_Id));
  e.Add("fee_usertype", sp.Fee_UserType).Add("fee_terminal_id", sp.Fee_terminal_Id);
  e.Add("fee_type", sp.FeeType).Add("fee_code", sp.FeeCode);
  e.Add("tp_udhi", sp.TP_udhi).Add("linkid", sp.LinkID);
  e.Add("content", HexText(sp.Msg_Content.data(), sp.Msg_Content.size())).Add("result", result);
  m_log.Write(e);
  if (result != 0) return;  // a refused submit is never delivered, so never reported

  SubmitInfo info;
  info.srcId = sp.Src_Id;
  info.serviceId = sp.Service_Id;
  info.destType = sp.Dest_terminal_type;
  info.sessionId = s.Id();
  // Every accepted submit is remembered, whether or not a report was requested.
  RememberSubmit(msgId, info);
  // Reports go out only when reporting is on and Registered_Delivery is exactly 1.
  if (!m_options.report || sp.Registered_Delivery != 1) return;
  for (unsigned i = 0; i < n; ++i) {
    ReportJob job;
    job.reportedId = MsgIdPlus(msgId, i);
    job.stat = "DELIVRD";
    job.dest = sp.Dest_terminal_Id[i];
    job.destId = info.srcId;
    job.serviceId = info.serviceId;
    job.destType = info.destType;
    job.sessionId = info.sessionId;
    // The job is captured by value; it runs on the DelayQueue's thread after reportDelayMs.
    m_reports.Post(m_options.reportDelayMs, [this, job] { SendReport(job); });
  }
}

void TestGateway::RememberSubmit(uint64_t msgId, const SubmitInfo& info) {
  std::lock_guard<std::mutex> g(m_lock);
  // A duplicate id does not enter m_submitOrder twice; past 65536 entries the oldest are forgotten
  // first.
  if (m_submits.emplace(msgId, info).second) m_submitOrder.push_back(msgId);
  while (m_submitOrder.size() > kMaxRememberedSubmits) {
    m_submits.erase(m_submitOrder.front());
    m_submitOrder.pop_front();
  }
}

// Prefers the submitting session if it is still logged in and takes MOs; otherwise picks the
// MO-capable session with the highest loginOrder; null when there is none.
std::shared_ptr<SpSession> TestGateway::PickMoSession(uint32_t preferredId) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_sessions.find(preferredId);
  if (it != m_sessions.end() && it->second->loggedIn && it->second->moCapable) return it->second;
  std::shared_ptr<SpSession> best;
  for (auto& [id, s] : m_sessions) {
    if (!s->loggedIn || !s->moCapable) continue;
    if (!best || s->loginOrder > best->loginOrder) best = s;
  }
  return best;
}

void TestGateway::SendReport(const ReportJob& job) {
  std::shared_ptr<SpSession> s = PickMoSession(job.sessionId);
  if (!s) {
    HoldReport(job);
    return;
  }
  StatusReport r;
  relay::MsgIdToWire(job.reportedId, r.Msg_Id);
  r.Stat = job.stat;
  const platform::LocalTime now = platform::GetLocalTime();
  // Submit_time is derived from the reported Msg_Id together with the current time; Done_time is
  // the current time.
  r.Submit_time = MsgIdReportTime(job.reportedId, now);
  r.Done_time = ReportTimeText(now);
  r.Dest_terminal_Id = job.dest;
  // Both sequence counters are atomic, because reports are sent from the DelayQueue thread and
  // from login drains at once.
  r.SMSC_sequence = ++m_smscSeq;
  DeliverPdu d;
  // The DELIVER carries a new Msg_Id of its own, logged as deliver_msgid, separate from the
  // reported one inside the content.
  const uint64_t deliverId = m_msgIds.Next();
  relay::MsgIdToWire(deliverId, d.Msg_Id);
  d.Dest_Id = job.destId;
  d.Service_Id = job.serviceId;
  d.Src_terminal_Id = job.dest;
  d.Src_terminal_type = job.destType;
  d.Registered_Delivery = 1;
  // The report is encoded in the receiving session's layout, 60 bytes for 2.0 or 71 for 3.0, and
  // becomes the DELIVER's content.
  d.Msg_Content = EncodeStatusReport(s->layout, r);
  const uint32_t seq = ++m_deliverSeq;
  const int sent = s->Send(EncodeDeliver(s->layout, seq, d));
  // A failed Send has already shut the session (or found it closed), so the job is held for the
  // next MO-capable login.
  if (sent != 0) {
    m_log.Write(EventLine("ERROR").Add("op", "report").Add("conn", s->Id()).Add("code", sent)
                    .Add("msgid", job.reportedId));
    HoldReport(job);
    return;
  }
  ++m_reportsSent;
  m_log.Write(EventLine("REPORT_SENT").Add("conn", s->Id()).Add("seq", seq).Add("msgid", job.reportedId)
                  .Add("dest", job.dest).Add("stat", job.stat).Add("deliver_msgid", deliverId));
}

void TestGateway::HoldReport(const ReportJob& job) {
  bool held = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // At most 10000 reports wait; beyond that each new one is logged as REPORT_DROPPED and lost.
    if (m_held.size() < kMaxHeldReports) {
      m_held.push_back(job);
      held = true;
    }
  }
  // Kept until an SP connection that takes MOs logs in.
  m_log.Write(EventLine(held ? "REPORT_HELD" : "REPORT_DROPPED").Add("msgid", job.reportedId).Add("dest", job.dest));
}

}  // namespace testgw
