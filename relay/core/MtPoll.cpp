// The MT thread: polls table Submit, turns each waiting row into a submit
// record, hands it to the relay client, marks the accepted rows and paces
// itself to MTSpeedLimit segments per second.
//
// The marks (UpdateSubmit) are stored by the MarkWriter's lanes, each on a
// database connection of its own, while this thread goes on with the next
// rows; each row is still journaled before the
// client takes it and marked once, in row order. The one rule that keeps a
// row from being polled twice: the next poll starts only after every mark of
// this poll is stored, or waits in the store queue (which holds the poll
// back too). A failed mark ends the poll: no further row is read.
#include <strings.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <cstring>

#include "platform/ado/Command.h"
#include "platform/ado/ComError.h"
#include "platform/ado/Connection.h"
#include "platform/gbk.h"
#include "platform/tick.h"
#include "relay/cmpp/HeapReturn.h"
#include "relay/core/Mobrelay.h"
#include "relay/db/DbCalls.h"
#include "relay/db/DbConnect.h"
#include "relay/db/DbFields.h"
#include "relay/log/Log.h"
#include "relay/merge/WapPush.h"

namespace relay {
namespace {

using platform::ado::ComError;
using platform::ado::Recordset;
using platform::ado::Variant;

constexpr const char* kSource = "MOBRELAY";
// While the client is down or its pool is busy the thread looks again after this.
constexpr uint32_t kNotReadyWaitMs = 200;
// Marks stored at once, each on its own connection: enough to keep up with
// four gateway connections on a database a round trip of about 1 ms away.
constexpr size_t kMarkLanes = 4;

bool RecordsetHasField(const Recordset& rs, const char* name) {
  auto fields = rs.Fields();
  for (long i = 0; i < fields.Count(); ++i)
    if (strcasecmp(fields.Item(i).Name().c_str(), name) == 0) return true;
  return false;
}

// A text column as 8-bit text of at most `max` bytes; NULL or another type gives "".
std::string TextColumn(const Recordset& rs, const char* name, size_t max) {
  const Variant& v = rs.Fields().Item(name).Value();
  if (v.vt() != platform::ado::VT_BSTR) return {};
  std::string s = platform::Utf16ToGbk(v.bstrVal());
  if (s.size() > max) s.resize(max);
  return s;
}

template <size_t N>
void CopyText(char (&field)[N], const std::string& text, size_t max) {
  size_t n = std::min({text.size(), max, N - 1});
  std::memcpy(field, text.data(), n);
}

}  // namespace

bool MOBRELAY::BuildRecord(const Recordset& rs, SubmitRecord& r, bool hasLinkId) {
  std::memset(&r, 0, sizeof r);
  r.Pk_total = 1;
  r.Pk_number = 1;
  r.Registered_Delivery = 1;
  r.Msg_Level = 3;
  r.DestUsr_tl = 1;

  int32_t submitId = 0;
  GetFieldValue(rs, "SubmitID", &submitId);
  r.SubmitID = static_cast<uint32_t>(submitId);
  CopyText(r.Service_Id, TextColumn(rs, "ServiceId", 10), 10);
  CopyText(r.FeeType, TextColumn(rs, "FeeType", 2), 2);
  CopyText(r.FeeCode, TextColumn(rs, "FeeCode", 6), 6);
  std::string src = TextColumn(rs, "SrcId", 21);
  if (src.empty()) src = m_spId.substr(0, 21);
  CopyText(r.Src_Id, src, 21);
  CopyText(r.Msg_Src, m_spCorpId, 6);
  const size_t width = static_cast<size_t>(m_terminalWidth.load());
  std::string mobile = TextColumn(rs, "Mobile", width);
  CopyText(r.Fee_terminal_Id, mobile, width);
  std::memcpy(r.Dest_terminal_Id, mobile.data(), std::min(mobile.size(), width));

  bool wapPush = false;
  GetFieldBool(rs, "ISWappush", &wapPush);
  if (wapPush) {
    std::string url = TextColumn(rs, "PushURL", 259);
    std::string text = TextColumn(rs, "Msg", 259);
    std::unique_ptr<PushBuffer> body = BuildWapPushSI(url.data(), url.size(), text.data(), text.size());
    if (body) {
      std::memcpy(r.Msg_Content, body->data, body->length);
      r.Msg_Length = body->length;
    }
    r.TP_udhi = 1;
    r.Msg_Fmt = 4;
  } else {
    uint8_t fmt = 0;
    uint32_t length = 0;
    if (GetFieldMessage(rs, "Msg", r.Msg_Content, &length, &fmt) == 1) {
      r.Msg_Length = length;
      r.Msg_Fmt = fmt;
    } else {
      r.Msg_Length = 0;
      r.Msg_Fmt = 0;
    }
  }
  if (hasLinkId) CopyText(r.LinkID, TextColumn(rs, "LinkId", 20), 20);
  return true;
}

StoreQueue::Entry MOBRELAY::MarkEntry(const StoreCall& call) {
  StoreQueue::Entry e;
  e.attempt = [this, call] {
    StoreQueue::Tried t = Run(m_db, call);
    if (t.result == StoreQueue::kStored) m_marks.Stored(call.MarkedRow());
    return t;
  };
  e.aside = call.Encode();
  e.what = call.What();
  e.heldRow = call.MarkedRow();
  return e;
}

MarkWriter& MOBRELAY::Marker() {
  if (!m_markWriter) {
    // Each lane marks on a connection of its own, opened on its first mark
    // and closed with the writer, so that the marks' round trips overlap.
    auto connections = std::make_shared<std::array<MarkConnection, kMarkLanes>>();
    m_markWriter = std::make_unique<MarkWriter>(
        kMarkLanes,
        [this, connections](const MarkWriter::Mark& m, size_t lane) {
          if (UpdateSubmit(m_db, (*connections)[lane], m.submitId, m.msgFmt, m.segments) != 0) return false;
          m_marks.Stored(m.submitId);
          return true;
        },
        [this](const MarkWriter::Mark& m) {
          // The mark waits for the database; the rows after it stay waiting.
          m_stores.Queue(MarkEntry(StoreCall::Mark(m.submitId, m.msgFmt, m.segments)));
        });
  }
  return *m_markWriter;
}

void MOBRELAY::CheckMTTable() {
  struct EndMarks {  // the writer's thread ends with this one, its marks stored
    MOBRELAY* self;
    ~EndMarks() { self->m_markWriter.reset(); }
  } endMarks{this};
  // Freed pages go back to the system about once a second: this thread runs
  // whenever the relay is up, whatever its settings, and is cheap to pause.
  HeapReturn heap;
  uint32_t heapTickAt = platform::GetTickCount();
  while (m_stop.load() == 0) {
    if (platform::GetTickCount() - heapTickAt >= 1000) {
      heap.Tick();
      heapTickAt = platform::GetTickCount();
    }
    m_statusBlock.Store(kStatJournal, m_journal.IsOpen() && m_journal.State() == Journal::Health::kWriting);
    m_statusBlock.Store(kStatSetAside, static_cast<uint32_t>(m_stores.SetAsideCount()));
    try {
      // Nothing is polled while marks, outcomes, MOs or reports wait for the
      // database: they are stored first, in their order.
      bool ready = m_mtIdle.load() == 1 && m_clientUp.load() == 1 && m_client && !m_stores.Waiting() &&
                   (m_poolLoadThrottle.load() == 0 || m_client->Pool().GetLoadState() != 0);
      if (ready)
        SendMTMsg();
      else
        platform::Sleep(kNotReadyWaitMs);
    } catch (...) {
      LogF(kLogSevere, kSource, "EXCEPTION|CheckMTTable:%d", errno);
    }
  }
}

int MOBRELAY::SendMTMsg() {
  m_mtIdle = 0;
  if (m_stop.load() == 1) {
    m_mtIdle = 1;
    return 1;
  }
  int result = 1;
  int segments = 0;
  bool paced = false;
  const int32_t limit = std::max(1, m_mtSpeedLimit.load());
  MarkWriter& marker = Marker();
  try {
    std::unique_ptr<Recordset> rs;
    {
      // The result is read whole (client cursor): the connection is free again after this.
      MyLockGuard queryLock(m_db.QueryLock);
      if (m_db.QueryConnectionFlag.load() == 0)
        m_db.QueryConnectionFlag = static_cast<uint32_t>(ReconnectDatabase(m_db, m_db.DBConnectionQuery));
      if (m_db.QueryConnectionFlag.load() != 0) {
        if (m_pollStatement.size() >= 7 && strncasecmp(m_pollStatement.c_str(), "SELECT ", 7) == 0) {
          rs = m_db.DBConnectionQuery->Execute(m_pollStatement);
        } else {
          platform::ado::Command cmd;
          cmd.SetActiveConnection(m_db.DBConnectionQuery);
          cmd.SetCommandText(m_pollStatement);
          cmd.SetCommandType(platform::ado::adCmdStoredProc);
          rs = cmd.Execute();
        }
      }
    }
    {
      if (rs && rs->State() != platform::ado::adStateClosed) {
        const bool hasLinkId = RecordsetHasField(*rs, "LinkId");
        if (!rs->EndOfFile()) rs->MoveFirst();
        while (!rs->EndOfFile() && m_stop.load() == 0 && !marker.Failed()) {
          SubmitRecord record;
          BuildRecord(*rs, record, hasLinkId);
          // A row whose mark the database has not taken yet (open in the
          // journal, waiting or set aside) was handed over already.
          if (m_marks.Pending(record.SubmitID) || m_stores.HoldsRow(record.SubmitID)) {
            rs->MoveNext();
            continue;
          }
          // Journaled before the client can send it; a row the journal cannot
          // take waits in Submit, and so do the rows after it.
          if (!m_marks.Begin(record.SubmitID, record.Msg_Fmt, CMPPClient::SegmentCount(record))) break;
          bool markFailed = false;
          if (m_client && m_client->Submit(record) == 0) {
            markFailed = !marker.Hand({record.SubmitID, record.Msg_Fmt, record.Pk_total});
            LogF(kLogWarning, kSource, "MT消息|%u|%s|%s|%d", record.SubmitID,
                 platform::GbkToUtf8(std::string_view(record.Dest_terminal_Id, strnlen(record.Dest_terminal_Id, 32)))
                     .c_str(),
                 platform::GbkToUtf8(std::string_view(record.Service_Id, strnlen(record.Service_Id, 10))).c_str(),
                 record.Pk_total);
          } else {
            m_marks.Abandon(record.SubmitID);
          }
          if (markFailed) break;
          segments += record.Pk_total;
          if (segments >= limit) {
            if (m_client) m_client->WriteQueued();  // what the windows take goes before the pause
            platform::Sleep(1000);
            segments = 0;
            paced = true;
          }
          rs->MoveNext();
        }
        rs->Close();
      }
    }
  } catch (const ComError& e) {
    MyLockGuard queryLock(m_db.QueryLock);
    LogAdoErrors(m_db.DBConnectionQuery.get());
    LogComError(e);
    LogText(kLogError, kSource, "DB Connection,Reconnect...");
    m_db.QueryConnectionFlag = static_cast<uint32_t>(ReconnectDatabase(m_db, m_db.DBConnectionQuery));
    result = 0;
  } catch (...) {
    LogF(kLogError, kSource, "EXCEPTION|MOBRELAY::SendMTMsg|ERR=%d", errno);
    result = 0;
  }
  if (m_client) m_client->WriteQueued();  // the poll's last submits go before its pause
  if (!paced)
    platform::Sleep(1000);
  else if (segments > 0)
    platform::Sleep(static_cast<uint32_t>(segments * 1000 / limit + 1));
  marker.Drain();  // every mark of this poll stored or queued before the next poll
  m_statusBlock.Store(kStatQueryConnection, m_db.QueryConnectionFlag.load());
  m_mtIdle = 1;
  return result;
}

}  // namespace relay
