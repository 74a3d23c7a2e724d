#include "relay/core/MyCMPPClient.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/gbk.h"
#include "platform/tick.h"
#include "relay/cmpp/MsgId.h"
#include "relay/db/DbCalls.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "client";

// A fixed-width text field of a record, up to its first zero byte.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A recording call that meets a dropped database connection re-opens it and
// reports 0; trying once more keeps the outcome or report it would lose.
template <class Call>
void Record(Call call) {
  for (int i = 0; i < MyCMPPClient::kRecordTries; ++i)
    if (call() == 1) return;
}

}  // namespace

MyCMPPClient::MyCMPPClient(RelayContext* service) : m_service(service) {}

MyCMPPClient::~MyCMPPClient() {
  StopMerger();
  CMPPClient::Release();
  ReplaceStore(nullptr);
}

std::shared_ptr<CLongSMSLog> MyCMPPClient::Store() {
  std::lock_guard<std::mutex> g(m_storeMutex);
  return m_store;
}

void MyCMPPClient::ReplaceStore(std::shared_ptr<CLongSMSLog> store) {
  std::shared_ptr<CLongSMSLog> old;
  {
    std::lock_guard<std::mutex> g(m_storeMutex);
    old = std::exchange(m_store, std::move(store));
  }
  // `old` is freed here unless a worker still holds it; then by that worker.
}

void MyCMPPClient::Count(uint32_t offset) {
  if (ServiceStatusBlock* b = m_service->Database().StatusBlock) b->Increment(offset);
}

void MyCMPPClient::LogWrite(const char* format, ...) {
  try {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    LogText(kLogError, kSource, text);
  } catch (...) {
    LogF(kLogError, kSource, "EXCEPTION|MyCMPPClient::LogWrite|Err=%d", errno);
  }
}

int MyCMPPClient::Initialise(const RelaySettings& s) {
  try {
    m_mtUp = m_moUp = m_mtAndMoUp = 0;
    m_allUp = 0;
    if (!m_retrying) m_opened[0] = m_opened[1] = m_opened[2] = 0;
    if (s.MTConnections <= 0 && s.MOConnections <= 0 && s.MTAndMOConnections <= 0) return 0;

    StartThreadPool(s.WorkThreads);

    const uint8_t version = static_cast<uint8_t>(s.SMGVersion & 0xFF);
    auto phase = [&](std::atomic<uint32_t>& flag, int count, int port, uint32_t kind, const char* before,
                     const char* after) {
      flag = 1;
      // Only the links still missing: one opened earlier logs in again by itself.
      for (int n = m_opened[kind] + 1; n <= count; ++n) {
        if (m_service->StopRequested()) {
          flag = 0;
          return;
        }
        CMPPConnection* c = CreateConnection(s.SMGAddress.c_str(), static_cast<uint16_t>(port & 0xFFFF), version,
                                             s.SPLoginName.c_str(), s.SPPassword.c_str(), s.SPCorpID.c_str(), kind,
                                             s.AsiaInfoSMG ? 1 : 0, s.SocketTimeout, s.ConnectionTimeout);
        if (c == nullptr) {
          if (!m_retrying) LogF(kLogSevere, kSource, "%s%d%s", before, n, after);
          flag = 0;
          return;
        }
        ++m_opened[kind];
      }
    };

    int attempts = 0;
    for (;;) {
      phase(m_mtUp, s.MTConnections, s.MTPort, CMPPConnection::kMtOnly, "严重：创建第 ", " 个MT连接失败!");
      if (m_mtUp) phase(m_moUp, s.MOConnections, s.MOPort, CMPPConnection::kMoOnly, "严重：创建第 ", " 个MO连接失败！");
      if (m_mtUp && m_moUp)
        phase(m_mtAndMoUp, s.MTAndMOConnections, s.MTAndMOPort, CMPPConnection::kMtAndMo, "严重：创建第 ",
              " 个连接失败！");
      if (m_mtUp && m_moUp && m_mtAndMoUp) {
        m_allUp = 1;
        break;
      }
      // A stop ends the attempts at once, also an endless series (-1).
      if (!PauseUnlessStopping(static_cast<uint32_t>(std::max(0, s.ReConnectSMGInterval)))) break;
      ++attempts;
      if (s.ReConnectSMGTimesOnStart >= 0 && attempts >= std::max(1, s.ReConnectSMGTimesOnStart)) break;
    }

    if (!m_allUp) return 0;
    if (m_service->MergeLongMO()) {
      StopMerger();
      auto store = std::make_shared<CLongSMSLog>(this, m_service);
      CLongSMSLog* const merged = store.get();  // kept alive by m_store until the merger has ended
      if (const char* ms = std::getenv("KESTREL_LONGMO_EXPIRY_MS"); ms && *ms)  // tests: a shorter wait
        store->SetExpiryMs(static_cast<uint32_t>(std::strtoul(ms, nullptr, 10)));
      if (std::shared_ptr<CLongSMSLog> old = Store())
        for (CLongSMSLog::Waiting& w : old->TakeParts()) m_carried.push_back(std::move(w));
      RestoreParts(*merged);
      ReplaceStore(std::move(store));
      m_merger = std::make_unique<LongSMSMergerThread>(std::make_unique<LongSMSMerger>(this, merged));
    }
    return 1;
  } catch (...) {
    LogText(kLogSevere, kSource, "EXCEPTION|MyCMPPClient::Initialise();");
    return 0;
  }
}

int MyCMPPClient::RetryStart(const RelaySettings& settings) {
  RelaySettings once = settings;
  once.ReConnectSMGTimesOnStart = 0;
  m_retrying = true;
  const int up = Initialise(once);
  m_retrying = false;
  return up;
}

bool MyCMPPClient::PauseUnlessStopping(uint32_t ms) {
  constexpr uint32_t kSlice = 100;
  for (uint32_t waited = 0; !m_service->StopRequested(); waited += kSlice) {
    if (waited >= ms) return true;
    platform::Sleep(std::min(kSlice, ms - waited));
  }
  return false;
}

void MyCMPPClient::StopMerger() {
  if (!m_merger) return;
  m_merger->Stop();
  m_merger->Join();
  m_merger.reset();
}

void MyCMPPClient::RecordLost(const std::list<PendingSubmits::Entry>& lost) {
  for (const PendingSubmits::Entry& e : lost) Settled(e, "", kErrAnswerLost);
}

void MyCMPPClient::Settled(const PendingSubmits::Entry& segment, const std::string& msgId, uint32_t result,
                           bool written) {
  if (std::optional<SplitRows::Outcome> o = m_split.Settle(segment.record.SubmitID, segment.record.Pk_total,
                                                           segment.record.Pk_number, result, msgId,
                                                           segment.sentJournalId, written))
    Record(*o);
}

void MyCMPPClient::NotSent(uint32_t submitId, uint32_t total, uint32_t number) {
  if (MtMarks* marks = m_service->Marks()) marks->SegmentHandled(submitId);
  PendingSubmits::Entry unsent{};
  unsent.record.SubmitID = submitId;
  unsent.record.Pk_total = static_cast<uint8_t>(total);
  unsent.record.Pk_number = static_cast<uint8_t>(number);
  Settled(unsent, "", kErrPartlySent, false);
}

void MyCMPPClient::OnSegmentsNotSent(const SubmitRecord& first, int result) {
  const uint32_t submitId = first.SubmitID, total = first.Pk_total, from = first.Pk_number;
  LogF(kLogError, kSource, "ERROR|SUBMITID=%u|segments %u to %u of %u not sent (%d), recorded as %u", submitId, from,
       total, total, result, kErrPartlySent);
  for (uint32_t n = from; n <= total; ++n) NotSent(submitId, total, n);
}

void MyCMPPClient::Release() {
  if (m_merger) {
    LogText(kLogWarning, kSource, "MyCMPPClient::Release() release smsmerge.");
    StopMerger();
  }
  // The engine's release order; the unanswered are recorded in OnReleaseDrained.
  // The store goes only once the pool has stopped: until then workers may
  // still hand it parts. Its waiting parts stay open in the journal and go
  // to the next start's store.
  CMPPClient::Release();
  if (std::shared_ptr<CLongSMSLog> store = Store())
    for (CLongSMSLog::Waiting& w : store->TakeParts()) m_carried.push_back(std::move(w));
  ReplaceStore(nullptr);
  m_opened[0] = m_opened[1] = m_opened[2] = 0;
}

void MyCMPPClient::RestoreParts(CLongSMSLog& store) {
  if (m_carried.empty()) return;
  std::vector<CLongSMSLog::Waiting> parts = std::move(m_carried);
  m_carried.clear();
  LogF(kLogWarning, kSource, "信息：%zu long-MO parts wait for their other parts again", parts.size());
  const uint32_t now = platform::GetTickCount();
  for (CLongSMSLog::Waiting& w : parts) {
    // A receive tick from before the machine's start lies ahead of the
    // clock: the part's wait starts again now.
    if (now - w.record.RecvTick > 0x80000000u) w.record.RecvTick = now;
    store.Add(w.record, w.journalId);
  }
}

void MyCMPPClient::OnReleaseDrained() {
  const std::list<PendingSubmits::Entry> lost = m_pending.TakeAll();
  LogF(kLogWarning, kSource, "MyCMPPClient::Release() clear submitlist=%zu", lost.size());
  // Their rows are marked as sent: without an outcome they would be lost.
  RecordLost(lost);
}

size_t MyCMPPClient::PendingCount() { return m_pending.Size(); }

void MyCMPPClient::OnConnectionClosed(CMPPConnection* c) {
  m_pending.Forget(c);
  CMPPConnection::Statistics st = c->GetStatistics();
  LogF(kLogWarning, kSource, "信息：TOKEN=%s|MT_OK=%d|MT_FAIL=%d|RESP_OK=%d|RESP_FAIL=%d|MO=%d|SR=%d",
       c->Token().c_str(), static_cast<int>(st.MT_OK), static_cast<int>(st.MT_FAIL), static_cast<int>(st.RESP_OK),
       static_cast<int>(st.RESP_FAIL), static_cast<int>(st.MO), static_cast<int>(st.SR));
}

void MyCMPPClient::OnConnected(CMPPConnection* connection) {
  // A new login on a link: answers to what went out on an older login never
  // come. What was written on this login waits for its answer, and what was
  // answered before it is recorded by the pool with the gateway's answer.
  const std::list<PendingSubmits::Entry> lost = m_pending.NewLogin(connection, connection->LoginGeneration());
  if (!lost.empty()) {
    LogF(kLogError, kSource, "信息：TOKEN=%s|%zu submits unanswered at the new login, recorded as %u",
         connection->Token().c_str(), lost.size(), kErrAnswerLost);
    RecordLost(lost);
  }
}

int MyCMPPClient::OnSubmit(CMPPConnection* connection, const SubmitRecord& record) {
  // A split row one of whose segments could not go out ends there: a later
  // segment on its own would only be an orphan on the handset.
  if (record.Pk_total > 1 && m_split.Cut(record.SubmitID)) {
    LogF(kLogError, kSource, "ERROR|SUBMITID=%u|segment %u of %u not sent: an earlier one could not go out",
         record.SubmitID, static_cast<unsigned>(record.Pk_number), static_cast<unsigned>(record.Pk_total));
    NotSent(record.SubmitID, record.Pk_total, record.Pk_number);
    return 0;
  }
  // Journaled before the write: a kill after it must not pass for "never sent".
  // The row's mark is noted handled with it (rewritten in the same write when
  // this is its last segment).
  uint64_t sent = 0;
  if (MtMarks* marks = m_service->Marks())
    sent = marks->SegmentSent(record.SubmitID);
  else if (Journal* journal = m_service->GetJournal())
    sent = journal->Append(Journal::kSent, SentPayload(record.SubmitID));
  // An earlier send of the same segment gives way: nobody records its
  // outcome now, so its journal record must not stand for it at a restart.
  const std::optional<PendingSubmits::Entry> replaced =
      m_pending.Add(connection, connection ? connection->LoginGeneration() : 0, sent, record);
  if (replaced)
    if (Journal* journal = m_service->GetJournal()) journal->Close(replaced->sentJournalId);
  return 1;
}

void MyCMPPClient::OnSubmitRespRead(CMPPConnection*, uint32_t sequenceId) { m_pending.AnswerRead(sequenceId); }

void MyCMPPClient::OnSubmitOK(CMPPConnection* connection, const SubmitRecord& record) {
  Count(kStatSubmitSent);
  if (const std::optional<PendingSubmits::Entry> lost = m_pending.Written(record.Sequence_Id)) {
    LogF(kLogError, kSource, "信息：TOKEN=%s|SUBMITID=%u written just before a new login, recorded as %u",
         connection ? connection->Token().c_str() : "", lost->record.SubmitID, kErrAnswerLost);
    Settled(*lost, "", kErrAnswerLost);
  }
}

void MyCMPPClient::OnSubmitFail(CMPPConnection*, const SubmitRecord& record) {
  Count(kStatSubmitNotSent);
  if (record.Sequence_Id == 0) {
    // Never written (no login): it has no entry, and the segment is handled
    // all the same.
    if (MtMarks* marks = m_service->Marks()) marks->SegmentHandled(record.SubmitID);
    PendingSubmits::Entry unwritten{};
    unwritten.record.SubmitID = record.SubmitID;
    unwritten.record.Pk_total = record.Pk_total;
    unwritten.record.Pk_number = record.Pk_number;
    // A later segment of a row, handed on and then never written: its row
    // went out in part at most, as when the segment finds no link at all.
    uint32_t result = record.LastError;
    if (record.Pk_total > 1 && record.Pk_number > 1) {
      LogF(kLogError, kSource, "ERROR|SUBMITID=%u|segment %u of %u not sent (%u), recorded as %u", record.SubmitID,
           static_cast<unsigned>(record.Pk_number), static_cast<unsigned>(record.Pk_total), record.LastError,
           kErrPartlySent);
      result = kErrPartlySent;
    }
    Settled(unwritten, "", result, false);
    return;
  }
  // Gone already: a release or a new login recorded it as lost.
  const std::optional<PendingSubmits::Entry> failed = m_pending.TakeFailed(record.Sequence_Id);
  if (!failed) return;
  Settled(*failed, "", record.LastError, false);
}

void MyCMPPClient::OnSubmitResp(CMPPConnection*, const uint8_t msgId[8], uint32_t result, uint32_t sequenceId) {
  Count(result == 0 ? kStatResponseOK : kStatResponseFailed);
  const std::optional<PendingSubmits::Entry> answered = m_pending.TakeAnswered(sequenceId);
  if (!answered) return;
  Settled(*answered, MsgIdText(msgId), result);
}

bool MyCMPPClient::IsLongPart(const DeliverRecord& r) {
  if (r.Msg_Length <= 6) return false;
  const uint8_t* c = r.Msg_Content;
  if (c[0] == 0x05 && c[1] == 0x00 && c[2] == 0x03)
    return static_cast<int8_t>(c[4]) >= static_cast<int8_t>(c[5]);
  if (c[0] == 0x06 && c[1] == 0x08 && c[2] == 0x04)
    return static_cast<int8_t>(c[5]) >= static_cast<int8_t>(c[6]);
  return false;
}

void MyCMPPClient::OnDeliver(CMPPConnection*, const DeliverRecord& record) { HandleDeliver(record, 0); }

void MyCMPPClient::HandleDeliver(const DeliverRecord& record, uint64_t journalId) {
  Count(kStatMOReceived);
  // A part waits in the store for the others; its journal record stays open
  // until the message it belongs to is stored.
  if (record.TP_udhi == 1 && IsLongPart(record) && m_service->MergeLongMO()) {
    if (std::shared_ptr<CLongSMSLog> store = Store(); store && store->Add(record, journalId)) return;
  }
  if (record.Msg_Length > kKeptMoContent) {
    // Only the kept bytes of a single PDU are content.
    DeliverRecord copy = record;
    copy.Msg_Length = kKeptMoContent;
    StoreMO(copy, 1, journalId);
    return;
  }
  StoreMO(record, 1, journalId);
}

void MyCMPPClient::OnStatusReport(CMPPConnection*, const DeliverRecord& record) { HandleReport(record, 0); }

void MyCMPPClient::HandleReport(const DeliverRecord& record, uint64_t journalId) {
  Count(kStatReportReceived);
  const StatusReportRecord& r = record.Report();
  std::string stat = FieldText(r.Stat);
  Count(strcasecmp(stat.c_str(), "DELIVRD") == 0 ? kStatReportDelivered : kStatReportNotDelivered);
  const std::string msgId = MsgIdText(r.Msg_Id), dest = FieldText(r.Dest_terminal_Id);
  const std::string submitTime = FieldText(r.Submit_time), doneTime = FieldText(r.Done_time);
  Keep(journalId, kRecordTries, 0, StoreCall::Report(msgId, stat, dest, submitTime, doneTime));
}

void MyCMPPClient::ProcessMO(const DeliverRecord& record, int parts, std::span<const uint64_t> journalIds) {
  std::vector<uint64_t> ids;
  for (uint64_t id : journalIds)
    if (id != 0) ids.push_back(id);
  const uint64_t first = ids.empty() ? 0 : ids.front();
  if (!ids.empty()) ids.erase(ids.begin());
  StoreMO(record, parts, first, std::move(ids));
}

void MyCMPPClient::PartDropped(uint64_t journalId) {
  if (Journal* journal = m_service->GetJournal()) journal->Close(journalId);
}

void MyCMPPClient::StoreMO(const DeliverRecord& record, int parts, uint64_t journalId,
                           std::vector<uint64_t> alsoClose) {
  const std::string msgId = MsgIdText(record.Msg_Id);

  // The text works on at most 2000 bytes; the buffer keeps a UTF-16 form.
  const uint32_t received = record.Msg_Length;  // packed field: copy before std::min binds it
  uint32_t length = std::min<uint32_t>(received, kMaxMOText);
  std::string buffer(8192, '\0');
  std::memcpy(buffer.data(), record.Msg_Content, length);
  uint8_t fmt = record.Msg_Fmt;

  // Whatever the gateway sent is kept, and kept storable: each unit or byte
  // that is not valid for the format becomes U+FFFD (an unpaired surrogate
  // cannot be stored at all, and bytes taken as UTF-16 would be garbage).
  if (fmt == 8) {
    length &= ~1u;  // an odd last byte holds no character
    std::u16string units = platform::Ucs2BeToUtf16(std::string_view(buffer.data(), length));
    units = platform::ValidUtf16(units);
    std::memcpy(buffer.data(), units.data(), units.size() * 2);
  } else if (length > 0) {
    std::string_view bytes(buffer.data(), length);
    std::u16string wide = fmt == 16 ? platform::Utf8ToUtf16Replacing(bytes) : platform::GbkToUtf16Replacing(bytes);
    if (!wide.empty() && wide.size() * 2 <= buffer.size()) {
      std::fill(buffer.begin(), buffer.end(), '\0');
      std::memcpy(buffer.data(), wide.data(), wide.size() * 2);
      length = static_cast<uint32_t>(wide.size() * 2);
      fmt = 8;
    }
  }

  int32_t responseCode = 0;
  std::string responseText, replyBody;
  int32_t serviceId = -1;
  if (m_service->ForwardMOsOverHttp()) {
    RouteInfo route{};
    if (!m_service->GetRouteInfo(record.Dest_Id, &route)) {
      LogText(kLogMessage, kSource, "WARNING|Route info not found.");
    } else {
      serviceId = route.ServiceID;
      LogF(kLogWarning, kSource, "信息：路由匹配，服务号码 = %s, PostInterface = %s",
           platform::GbkToUtf8(route.SPNumber).c_str(), platform::GbkToUtf8(route.PostInterface).c_str());
      bool posted = m_service->MORequest(fmt, reinterpret_cast<const uint8_t*>(buffer.data()), length,
                                         record.Src_terminal_Id, record.LinkID, msgId.c_str(), route, &responseCode,
                                         &responseText, &replyBody);
      Count(posted ? kStatMOForwarded : kStatMOForwardFailed);
    }
  }

  // The stored text is UTF-16; a text that stayed in its received form goes
  // as its bytes widened, so nothing of it is lost.
  std::u16string stored;
  if (fmt == 8) {
    stored.assign(reinterpret_cast<const char16_t*>(buffer.data()), length / 2);
  } else {
    stored.reserve(length);
    for (uint32_t i = 0; i < length; ++i) stored.push_back(static_cast<unsigned char>(buffer[i]));
  }
  const std::string info = responseText.substr(0, 500);
  const std::string body = replyBody.substr(0, 500);
  const std::string src(record.Src_terminal_Id, strnlen(record.Src_terminal_Id, sizeof record.Src_terminal_Id));
  const std::string dest(record.Dest_Id, strnlen(record.Dest_Id, sizeof record.Dest_Id));
  const std::string link(record.LinkID, strnlen(record.LinkID, sizeof record.LinkID));
  const std::string service(record.Service_Id, strnlen(record.Service_Id, sizeof record.Service_Id));
  Keep(journalId, kAddDeliverTries, m_addDeliverPauseMs.load(),
       StoreCall::Deliver(src, stored, dest, link, msgId, responseCode, info, body, serviceId, parts, service),
       "MOLog Failed, retry...", std::move(alsoClose));
}

}  // namespace relay
