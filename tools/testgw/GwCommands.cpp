// The operator's commands of the test gateway, one line each.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "relay/cmpp/MsgId.h"
#include "tools/testgw/TestGateway.h"

namespace testgw {

namespace {

// Accepts one to three decimal digits worth at most 255: "007" gives 7, while "256", "-1" and ""
// are refused.
bool ParseByte(const std::string& text, uint8_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 3) return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs an even length; "0aFF" gives {0x0a, 0xff}, and the empty text gives no bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

// Splits the line at whitespace and dispatches on the first word. Only quit gives false; an empty
// line, a bad argument or an unknown command all give true, the last two after an ERROR event.
bool TestGateway::HandleCommand(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> args;
  for (std::string word; in >> word;) args.push_back(word);
  if (args.empty()) return true;
  const std::string& cmd = args[0];
  if (cmd == "quit") return false;
  if (cmd == "mo") {
    CommandMo(args);
  } else if (cmd == "report") {
    CommandReport(args);
  } else if (cmd == "drop") {
    CommandDrop();
  } else if (cmd == "refuse") {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
      CommandError(cmd, "usage: refuse on|off");
    } else {
      m_refuse = args[1] == "on";
      m_log.Write(EventLine("REFUSE").Add("state", args[1]));
    }
  } else if (cmd == "stall") {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off"))
      CommandError(cmd, "usage: stall on|off");
    else
      CommandStall(args[1] == "on");
  } else if (cmd == "stats") {
    CommandStats();
  } else {
    CommandError(cmd, "unknown command");
  }
  return true;
}

void TestGateway::CommandMo(const std::vector<std::string>& args) {
  // Six to eight words: the command, five fields, then tp_udhi and linkid by position, so linkid
  // can only be given after a tp_udhi.
  if (args.size() < 6 || args.size() > 8) {
    CommandError("mo", "usage: mo <src_terminal> <dest_id> <service_id> <msg_fmt> <hex_content> [tp_udhi] [linkid]");
    return;
  }
  DeliverPdu d;
  d.Src_terminal_Id = args[1];
  d.Dest_Id = args[2];
  d.Service_Id = args[3];
  if (!ParseByte(args[4], &d.Msg_Fmt)) return CommandError("mo", "msg_fmt: a number from 0 to 255");
  if (!ParseHex(args[5], &d.Msg_Content)) return CommandError("mo", "hex_content: pairs of hex digits");
  // Msg_Length is one byte and EncodeDeliver returns an empty vector above 255 bytes, so the limit
  // is checked before a session is picked.
  if (d.Msg_Content.size() > 255) return CommandError("mo", "hex_content: at most 255 bytes");
  if (args.size() > 6 && !ParseByte(args[6], &d.TP_udhi)) return CommandError("mo", "tp_udhi: a number from 0 to 255");
  if (args.size() > 7) d.LinkID = args[7];
  d.Registered_Delivery = 0;

  std::shared_ptr<SpSession> s = PickMoSession(0);
  if (!s) return CommandError("mo", "no logged-in SP connection takes MOs");
  // A new Msg_Id and deliver sequence number are taken only once a session has been found, and a
  // failed send still uses them up. The PDU takes that session's layout.
  const uint64_t msgId = m_msgIds.Next();
  relay::MsgIdToWire(msgId, d.Msg_Id);
  const uint32_t seq = ++m_deliverSeq;
  const int sent = s->Send(EncodeDeliver(s->layout, seq, d));
  // Any nonzero result of Send is reported with the connection id and that code, and MO_SENT, with
  // the content in hex, is logged only on success.
  if (sent != 0) return CommandError("mo", "send failed on conn " + std::to_string(s->Id()) + " (" +
                                               std::to_string(sent) + ")");
  ++m_mosSent;
  m_log.Write(EventLine("MO_SENT").Add("conn", s->Id()).Add("seq", seq).Add("msgid", msgId)
                  .Add("src_terminal", d.Src_terminal_Id).Add("dest_id", d.Dest_Id).Add("service_id", d.Service_Id)
                  .Add("msg_fmt", d.Msg_Fmt).Add("tp_udhi", d.TP_udhi).Add("linkid", d.LinkID)
                  .Add("content", HexText(d.Msg_Content.data(), d.Msg_Content.size())));
}

void TestGateway::CommandReport(const std::vector<std::string>& args) {
  if (args.size() != 4) return CommandError("report", "usage: report <msgid_decimal> <stat> <dest>");
  const std::string& idText = args[1];
  // Up to 20 digits and nothing else; strtoull then sets ERANGE above 18446744073709551615, e.g.
  // for 99999999999999999999.
  if (idText.empty() || idText.size() > 20 || idText.find_first_not_of("0123456789") != std::string::npos)
    return CommandError("report", "msgid: an unsigned decimal number");
  errno = 0;
  const unsigned long long id = std::strtoull(idText.c_str(), nullptr, 10);
  if (errno == ERANGE) return CommandError("report", "msgid: larger than 64 bits");
  // Stat goes into a 7-byte field of the status report.
  if (args[2].size() > 7) return CommandError("report", "stat: at most 7 characters");

  ReportJob job;
  job.reportedId = id;
  job.stat = args[2];
  job.dest = args[3];
  {
    // A known submit supplies the destination, service, type and session; an unknown id leaves
    // them as ReportJob sets them, and the report is still sent, after the lock is released.
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_submits.find(id);
    if (it != m_submits.end()) {
      job.destId = it->second.srcId;
      job.serviceId = it->second.serviceId;
      job.destType = it->second.destType;
      job.sessionId = it->second.sessionId;
    }
  }
  SendReport(job);
}

// On sets the flag only and logs sent=0 dropped=0, since held stays empty. Off swaps the queue out
// under the lock and discards answers whose id is no longer in m_sessions; e.g. three held answers
// with one session gone log sent=2 dropped=1.
void TestGateway::CommandStall(bool on) {
  // Off sends what was held to the connections still there, in order.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> held;
  std::vector<std::pair<std::shared_ptr<SpSession>, std::vector<uint8_t>>> sends;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stall = on;
    if (!on) held.swap(m_heldAnswers);
    for (auto& [id, pdu] : held) {
      auto found = m_sessions.find(id);
      if (found != m_sessions.end()) sends.emplace_back(found->second, std::move(pdu));
    }
  }
  for (auto& [session, pdu] : sends) session->Send(pdu);
  m_log.Write(EventLine("STALL").Add("state", on ? "on" : "off").Add("sent", sends.size()).Add("dropped", held.size() - sends.size()));
}

void TestGateway::CommandDrop() {
  unsigned count = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Shutdown is called on each session while m_lock is held, so count is the number of sessions
    // at that moment.
    for (auto& [id, s] : m_sessions) {
      s->Shutdown("dropped");
      ++count;
    }
  }
  m_log.Write(EventLine("DROP").Add("sessions", count));
}

void TestGateway::CommandStats() {
  size_t sessions = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    sessions = m_sessions.size();
  }
  // The counters are loaded one at a time, so the line is not a single snapshot.
  m_log.Write(EventLine("STATS").Add("logins", m_logins.load()).Add("refused", m_refused.load())
                  .Add("submits", m_submitCount.load()).Add("reports_sent", m_reportsSent.load())
                  .Add("mos_sent", m_mosSent.load()).Add("deliver_resps", m_deliverResps.load())
                  .Add("sessions", static_cast<uint64_t>(sessions)));
}

void TestGateway::CommandError(const std::string& command, const std::string& reason) {
  m_log.Write(EventLine("ERROR").Add("command", command).Add("reason", reason));
}

}  // namespace testgw
