/*
 * Runs the relay's stored procedures through ADO commands: marking an MT as taken, storing an MT's
 * outcome, storing an MO and storing a status report. Each entry point takes the lock of the
 * connection it uses and builds a Call, which names the connection holder, its up/down flag, the
 * procedure name from the settings and two status-block offsets. It then hands the Call to
 * RunProcedure, which reopens a connection flagged down, runs the procedure with the appended
 * parameters and counts a success. Failure text stays in a thread-local for LastCallError.
 * DelSubmit spreads concurrent callers over the outcome lanes when the main MT connection is busy.
 */
#include "relay/db/DbCalls.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/ado/Command.h"
#include "platform/ado/ComError.h"
#include "platform/gbk.h"
#include "relay/db/DbConnect.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

using platform::ado::adBSTR;
using platform::ado::adCmdStoredProc;
using platform::ado::adInteger;
using platform::ado::adParamInput;
using platform::ado::Command;
using platform::ado::ComError;
using platform::ado::ConnectionPtr;
using platform::ado::Variant;

// kDatabaseError covers both an unreachable database and an ADO error, after which the connection
// is reopened. kOtherFailure is any other exception. Mark maps these three to 0, -1 and -2.
enum class Outcome { kStored, kDatabaseError, kOtherFailure };

// What the last call on this thread that failed was told, for LastCallError.
thread_local std::string t_lastError;

// Joins the connection's ADO error list as "number description" items separated by "; ". When
// there is no connection or the list is empty, it falls back to the exception's Description, then
// to its ErrorMessage.
void NoteError(const platform::ado::Connection* connection, const ComError& e) {
  std::string text;
  if (connection) {
    platform::ado::ErrorList errors = connection->Errors();
    for (long i = 0; i < errors.Count(); ++i) {
      const platform::ado::Error& err = errors.Item(i);
      text += (i ? "; " : "") + std::to_string(err.Number()) + " " + err.Description();
    }
  }
  t_lastError = !text.empty() ? text : !e.Description().empty() ? e.Description() : e.ErrorMessage();
}

// A null text becomes "", so parameters and log lines never need a null check.
const char* Text(const char* s) { return s ? s : ""; }

// Log lines are UTF-8; the texts handed in are GBK.
std::string ForLog(const char* gbk) { return platform::GbkToUtf8(Text(gbk)); }

// A text parameter: the GBK text as UTF-16, sized by its GBK byte count.
void AppendText(Command& cmd, const char* name, const char* gbk) {
  const char* s = Text(gbk);
  // For example, two GBK characters of two bytes each give size 4, while the converted string
  // holds two UTF-16 units.
  cmd.Parameters().Append(cmd.CreateParameter(name, adBSTR, adParamInput, static_cast<long>(std::strlen(s)),
                                              Variant::FromString(platform::GbkToUtf16(s))));
}

void AppendInt(Command& cmd, const char* name, int32_t value) {
  cmd.Parameters().Append(cmd.CreateParameter(name, adInteger, adParamInput, 4, Variant::FromI4(value)));
}

// The holder and flag are references, so a reconnect inside RunProcedure replaces the caller's
// connection and updates its flag in place. A flag of 0 means the connection is down.
// counterOffset is incremented on success, and PublishFlag writes the flag at flagOffset.
struct Call {
  const char* name;  // for the reconnect and exception lines
  ConnectionPtr& holder;
  std::atomic<uint32_t>& flag;
  const std::string procedure;
  uint32_t counterOffset;
  uint32_t flagOffset;
};

// Steps 3 to 9 of every call: re-open a connection flagged down, run the
// procedure with the parameters `append` adds, count it. The caller holds
// the operation's lock and writes the records.
Outcome RunProcedure(ServiceDatabase& svc, const Call& call, const std::function<void(Command&)>& append) {
  try {
    Command cmd;
    // A flag of 0 is left by a failed reconnect. The next call tries again first, and fails
    // without running while the database stays away.
    if (call.flag.load() == 0) {
      call.flag.store(static_cast<uint32_t>(ReconnectDatabase(svc, call.holder)));
      if (call.flag.load() == 0) {
        t_lastError = "the database cannot be reached";
        return Outcome::kDatabaseError;
      }
    }
    try {
      cmd.SetCommandText(call.procedure);
      cmd.SetCommandType(adCmdStoredProc);
      cmd.SetActiveConnection(call.holder);
      append(cmd);
      cmd.Execute(nullptr, nullptr, adCmdStoredProc);  // nothing is read back
      // Counted only when Execute returns.
      if (svc.StatusBlock) svc.StatusBlock->Increment(call.counterOffset);
      return Outcome::kStored;
    } catch (const ComError& e) {
      NoteError(call.holder.get(), e);
      LogAdoErrors(call.holder.get());
      LogComError(e);
      LogF(kLogError, "db", "%s, Reconnect...", call.name);
      // Also when the link was sound (a missing procedure, a refused value).
      call.flag.store(static_cast<uint32_t>(ReconnectDatabase(svc, call.holder)));
      return Outcome::kDatabaseError;
    }
  } catch (...) {
    t_lastError = "an exception in " + std::string(call.name);
    LogF(kLogError, "db", "EXCEPTION|%s|ERR=%u", call.name, static_cast<unsigned>(errno));
    return Outcome::kOtherFailure;
  }
}

// Mirrors the flag into the status block, when one is attached.
void PublishFlag(ServiceDatabase& svc, const Call& call) {
  if (svc.StatusBlock) svc.StatusBlock->Store(call.flagOffset, call.flag.load());
}

// The caller holds the connection's lock.
int Mark(ServiceDatabase& svc, ConnectionPtr& holder, std::atomic<uint32_t>& flag, bool publish, uint32_t Id,
         uint32_t MsgFmt, uint32_t SMSCount) {
  Call call{"UpdateSubmit", holder, flag, svc.Setting(svc.SP_UpdateSubmit), kStatMTMarked, kStatQueryConnection};
  Outcome o = RunProcedure(svc, call, [&](Command& cmd) {
    AppendInt(cmd, "Id", static_cast<int32_t>(Id));
    AppendInt(cmd, "MsgFmt", static_cast<int32_t>(MsgFmt));
    AppendInt(cmd, "SMSCount", static_cast<int32_t>(SMSCount));
  });
  // Only the shared query connection publishes its flag, so kStatQueryConnection never shows the
  // state of a caller's own MarkConnection.
  if (publish) PublishFlag(svc, call);
  return o == Outcome::kStored ? 0 : o == Outcome::kDatabaseError ? -1 : -2;
}

}  // namespace

// This thread's text from its last failed call. A later success does not clear it.
std::string LastCallError() { return t_lastError; }

int UpdateSubmit(ServiceDatabase& svc, uint32_t Id, uint32_t MsgFmt, uint32_t SMSCount) {
  MyLockGuard lock(svc.QueryLock);
  return Mark(svc, svc.DBConnectionQuery, svc.QueryConnectionFlag, true, Id, MsgFmt, SMSCount);
}

int UpdateSubmit(ServiceDatabase& svc, MarkConnection& connection, uint32_t Id, uint32_t MsgFmt, uint32_t SMSCount) {
  MyLockGuard lock(connection.lock);
  return Mark(svc, connection.holder, connection.flag, false, Id, MsgFmt, SMSCount);
}

namespace {

// The caller holds the connection's lock.
int StoreOutcome(ServiceDatabase& svc, ConnectionPtr& holder, std::atomic<uint32_t>& flag, bool publish,
                 uint32_t SubmitID, const char* MsgId, uint32_t SubmitResult, bool* reachable) {
  Call call{"DelSubmit", holder, flag, svc.Setting(svc.SP_DelSubmit), kStatSubmitOutcomeStored, kStatMTConnection};
  Outcome o = RunProcedure(svc, call, [&](Command& cmd) {
    AppendInt(cmd, "SubmitID", static_cast<int32_t>(SubmitID));
    AppendText(cmd, "MsgId", MsgId);
    AppendInt(cmd, "SubmitResult", static_cast<int32_t>(SubmitResult));
  });
  if (publish) PublishFlag(svc, call);
  // This reports the flag after the call. An ADO error followed by a successful reconnect returns
  // 0 with reachable true, while an unreachable database returns 0 with reachable false.
  if (reachable) *reachable = flag.load() != 0;
  return o == Outcome::kStored ? 1 : 0;
}

}  // namespace

int DelSubmit(ServiceDatabase& svc, uint32_t SubmitID, const char* MsgId, uint32_t SubmitResult, bool* reachable) {
  if (LogEnabled(kLogWarning))
    LogF(kLogWarning, "db", "MT应答|%u|%s|%u", SubmitID, ForLog(MsgId).c_str(), SubmitResult);
  // Lock order: the main MT connection if it is free at once, otherwise the first outcome lane
  // whose lock is free. If every lane is busy, the call blocks on the main lock. Lanes never
  // publish their flag.
  if (!svc.DelSubmitLock.TryLock()) {
    for (SideConnection& lane : svc.OutcomeLanes) {
      if (!lane.lock.TryLock()) continue;
      // The lock taken by TryLock is adopted, so the guard releases it on return.
      MyLockGuard lock(lane.lock, std::adopt_lock);
      return StoreOutcome(svc, lane.holder, lane.flag, false, SubmitID, MsgId, SubmitResult, reachable);
    }
    svc.DelSubmitLock.Lock();
  }
  MyLockGuard lock(svc.DelSubmitLock, std::adopt_lock);
  return StoreOutcome(svc, svc.DBConnectionMT, svc.MTConnectionFlag, true, SubmitID, MsgId, SubmitResult, reachable);
}

void CloseOutcomeLanes(ServiceDatabase& svc) {
  for (SideConnection& lane : svc.OutcomeLanes) {
    // Taking each lane's lock means no DelSubmit is mid-call on the lane being closed.
    MyLockGuard lock(lane.lock);
    try {
      if (lane.holder && lane.holder->State() != platform::ado::adStateClosed) lane.holder->Close();
    } catch (...) {
    }
    // A flag of 0 makes the lane's next DelSubmit reconnect before running.
    lane.flag = 0;
  }
}

int AddDeliver(ServiceDatabase& svc, const char* Mobile, const char16_t* Msg, uint32_t MsgLength,
               const char* SPNumber, const char* LinkId, const char* MsgId, int32_t ResponseCode,
               const char* ResponseInfo, const char* ReplyBody, int32_t ServiceId, int32_t PKTotal,
               const char* ServiceCode) {
  MyLockGuard lock(svc.AddDeliverLock);
  Call call{"AddDeliver", svc.DBConnectionMO, svc.MOConnectionFlag, svc.Setting(svc.SP_AddDeliver), kStatMOStored,
            kStatMOConnection};
  Outcome o = RunProcedure(svc, call, [&](Command& cmd) {
    AppendText(cmd, "Mobile", Mobile);
    // Msg is UTF-16 with MsgLength counted in units, so its parameter size is the unit count. A
    // null Msg gives an empty text.
    const std::u16string text = Msg ? std::u16string(Msg, MsgLength) : std::u16string();
    cmd.Parameters().Append(cmd.CreateParameter("Msg", adBSTR, adParamInput, static_cast<long>(text.size()),
                                                Variant::FromString(text)));
    AppendText(cmd, "SPNumber", SPNumber);
    AppendText(cmd, "LinkId", LinkId);
    AppendText(cmd, "MsgId", MsgId);
    AppendInt(cmd, "ResponseCode", ResponseCode);
    AppendText(cmd, "ResponseInfo", ResponseInfo);
    AppendText(cmd, "ReplyBody", ReplyBody);
    AppendInt(cmd, "ServiceId", ServiceId);
    AppendInt(cmd, "PKTotal", PKTotal);
    AppendText(cmd, "ServiceCode", ServiceCode);
  });
  // The MO is logged after the call, whatever its outcome.
  if (LogEnabled(kLogWarning))
    LogF(kLogWarning, "db", "上行消息|%s|%s", ForLog(Mobile).c_str(), ForLog(MsgId).c_str());
  PublishFlag(svc, call);
  return o == Outcome::kStored ? 1 : 0;
}

int AddStatusReport(ServiceDatabase& svc, const char* MsgId, const char* Stat, const char* Mobile,
                    const char* SubmitTime, const char* DoneTime) {
  MyLockGuard lock(svc.AddStatusReportLock);
  // A status report is logged before the call, whatever its outcome.
  if (LogEnabled(kLogWarning))
    LogF(kLogWarning, "db", "状态报告|%s|%s|%s", ForLog(Mobile).c_str(), ForLog(MsgId).c_str(),
         ForLog(Stat).c_str());
  Call call{"AddStatusReport", svc.DBConnectionSR, svc.SRConnectionFlag, svc.Setting(svc.SP_AddStatusReport), kStatReportStored,
            kStatSRConnection};
  Outcome o = RunProcedure(svc, call, [&](Command& cmd) {
    AppendText(cmd, "MsgId", MsgId);
    AppendText(cmd, "SubmitState", Stat);
    AppendText(cmd, "Mobile", Mobile);
    AppendText(cmd, "SubmitTime", SubmitTime);
    AppendText(cmd, "DoneTime", DoneTime);
  });
  PublishFlag(svc, call);
  return o == Outcome::kStored ? 1 : 0;
}

}  // namespace relay
