// MyCMPPClient and the journal: what is acknowledged or accepted is written
// down before it is, waits in the store queue while the database is away,
// and what a killed process left is stored at the next start.
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/tick.h"
#include "relay/core/MyCMPPClient.h"
#include "relay/db/DbCalls.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "client";

// A received record as the journal keeps it: the fields before the content,
// the content bytes that count (a report, or the kept MO bytes) and the
// fields after it.
constexpr size_t kHead = offsetof(DeliverRecord, Msg_Content);
constexpr size_t kTail = offsetof(DeliverRecord, LinkID);

size_t ContentKept(const DeliverRecord& r) {
  if (r.Registered_Delivery != 0) return sizeof(StatusReportRecord);
  return std::min<size_t>(r.Msg_Length, kKeptMoContent);
}

std::string DeliverPayload(const DeliverRecord& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  std::string out(p, kHead);
  out.append(p + kHead, ContentKept(r));
  out.append(p + kTail, sizeof(DeliverRecord) - kTail);
  return out;
}

bool ParseDeliver(const std::string& payload, DeliverRecord& r) {
  std::memset(&r, 0, sizeof r);
  if (payload.size() < kHead + (sizeof(DeliverRecord) - kTail)) return false;
  char* p = reinterpret_cast<char*>(&r);
  std::memcpy(p, payload.data(), kHead);
  const size_t content = payload.size() - kHead - (sizeof(DeliverRecord) - kTail);
  if (content != ContentKept(r)) return false;
  std::memcpy(p + kHead, payload.data() + kHead, content);
  std::memcpy(p + kTail, payload.data() + kHead + content, sizeof(DeliverRecord) - kTail);
  return true;
}

}  // namespace

uint64_t MyCMPPClient::OnDeliverRead(CMPPConnection*, const DeliverRecord& record) {
  Journal* journal = m_service->GetJournal();
  if (!journal) return 0;
  // Not written down, not acknowledged: the journal has logged why.
  const uint64_t id = journal->Append(Journal::kMo, DeliverPayload(record));
  return id != 0 ? id : kNotTaken;
}

size_t MyCMPPClient::WaitingElsewhere() {
  StoreQueue* queue = m_service->Stores();
  return queue ? queue->WaitingCount() : 0;
}

void MyCMPPClient::OnReceived(CMPPConnection*, const DeliverRecord& record, uint64_t journalId, bool report) {
  if (report)
    HandleReport(record, journalId);
  else
    HandleDeliver(record, journalId);
}

void MyCMPPClient::Keep(uint64_t journalId, int tries, uint32_t pauseMs, const StoreCall& call,
                        const char* retryLine, std::vector<uint64_t> alsoClose) {
  StoreQueue* queue = m_service->Stores();
  Journal* journal = m_service->GetJournal();
  // Nothing of the client is captured: the queue outlives it.
  RelayContext* service = m_service;
  StoreQueue::Entry entry;
  entry.journalId = journalId;
  entry.attempt = [service, call] { return Run(service->Database(), call); };
  entry.aside = call.Encode();
  entry.what = call.What();
  entry.heldRow = call.MarkedRow();
  entry.alsoClose = std::move(alsoClose);
  // Behind what already waits, so that stores keep their arrival order.
  if (queue && queue->Waiting()) {
    queue->Queue(std::move(entry));
    return;
  }
  for (int i = 0; i < tries; ++i) {
    if (entry.attempt().result == StoreQueue::kStored) {
      if (journal) {
        journal->Close(journalId);
        for (uint64_t id : entry.alsoClose) journal->Close(id);
      }
      return;
    }
    if (retryLine) LogText(kLogError, kSource, retryLine);
    if (pauseMs && i + 1 < tries) platform::Sleep(pauseMs);
  }
  // Unreachable or refused, it waits: refused ones are set aside by the
  // queue past its bound, never dropped. Without a queue the journal record
  // stays open for the next start.
  if (queue) queue->Queue(std::move(entry));
}

void MyCMPPClient::RecordOutcome(uint64_t sentJournalId, uint32_t submitId, const std::string& msgId,
                                 uint32_t result) {
  Journal* journal = m_service->GetJournal();
  // The outcome stands for the submit's record now: one write swaps them.
  uint64_t id =
      journal ? journal->Replace(sentJournalId, Journal::kOutcome, OutcomePayload(submitId, msgId, result)) : 0;
  // Refused: the submit's record stays open in its place until the outcome
  // is stored, so a kill before that records the answer as lost.
  if (id == 0) id = sentJournalId;
  StoreOutcome(id, submitId, msgId, result);
}

void MyCMPPClient::Record(const SplitRows::Outcome& o) {
  const uint64_t first = o.sentJournalIds.empty() ? 0 : o.sentJournalIds.front();
  RecordOutcome(first, o.submitId, o.msgId, o.result);
  // The other segments' submit records: a kill before these closes leaves
  // them beside the outcome, and the replay takes the outcome for the row.
  if (Journal* journal = m_service->GetJournal())
    for (size_t i = 1; i < o.sentJournalIds.size(); ++i) journal->Close(o.sentJournalIds[i]);
}

void MyCMPPClient::StoreOutcome(uint64_t journalId, uint32_t submitId, const std::string& msgId, uint32_t result) {
  Keep(journalId, kRecordTries, 0, StoreCall::Outcome(submitId, msgId, result));
}

void MyCMPPClient::ReplayJournal() {
  Journal* journal = m_service->GetJournal();
  if (!journal) return;
  const std::vector<Journal::Entry> left = journal->Leftover();
  const Journal::Found found = journal->Opened();
  if (left.empty() && found.Intact()) return;
  // Rows the journal saw handed on: a mark of theirs is no "never sent".
  std::set<uint32_t> handedOn;
  // A row has one outcome: one recorded stands for the submit records of all
  // its segments; without one, its segments are one lost answer.
  std::set<uint32_t> decided;
  bool proven = found.Proven();
  for (const Journal::Entry& e : left) {
    uint32_t id = 0, fmt = 0, segments = 0;
    std::string msgId;
    bool read = true;
    if (e.kind == Journal::kSent) read = ParseSent(e.payload, id);
    if (e.kind == Journal::kOutcome) read = ParseOutcome(e.payload, id, msgId, fmt);
    if (!read) proven = false;  // a submit record that says nothing proves nothing
    if (read && (e.kind == Journal::kSent || e.kind == Journal::kOutcome)) handedOn.insert(id);
    if (read && e.kind == Journal::kOutcome) decided.insert(id);
    if (e.kind == Journal::kMark && MarkAllHandled(e.payload) && ParseMark(e.payload, id, fmt, segments))
      handedOn.insert(id);
  }
  size_t mos = 0, parts = 0, reports = 0, outcomes = 0, lost = 0, neverSent = 0, unproven = 0, marks = 0, unreadable = 0;
  for (const Journal::Entry& e : left) {
    uint32_t submitId = 0, fmt = 0, segments = 0, result = 0;
    std::string msgId;
    DeliverRecord record;
    switch (e.kind) {
      case Journal::kMo:
        if (!ParseDeliver(e.payload, record)) break;
        if (record.Registered_Delivery != 0) {
          ++reports;
          HandleReport(record, e.id);
        } else if (record.TP_udhi == 1 && IsLongPart(record) && m_service->MergeLongMO()) {
          // A part waits again for its other parts, by its first receive time.
          ++parts;
          m_carried.push_back({record, e.id});
        } else {
          ++mos;
          StoreMO(record, 1, e.id);
        }
        continue;
      case Journal::kOutcome:
        if (!ParseOutcome(e.payload, submitId, msgId, result)) break;
        ++outcomes;
        StoreOutcome(e.id, submitId, msgId, result);
        continue;
      case Journal::kSent:
        if (!ParseSent(e.payload, submitId)) break;
        if (!decided.insert(submitId).second) {
          journal->Close(e.id);
          continue;
        }
        ++lost;
        RecordOutcome(e.id, submitId, "", kErrAnswerLost);
        continue;
      case Journal::kMark:
        if (!ParseMark(e.payload, submitId, fmt, segments)) break;
        ++marks;
        // "Never sent" only where the journal proves it: from a damaged
        // file, or one whose tail a power cut may have taken, a missing
        // submit record may have been one of the lost lines.
        if (!handedOn.count(submitId)) {
          if (proven) {
            ++neverSent;
            RecordOutcome(0, submitId, "", kErrNeverSent);
          } else {
            ++unproven;
            RecordOutcome(0, submitId, "", kErrAnswerLost);
          }
        }
        // The row was handed over: its mark is stored whatever else follows,
        // and its record stays open until then. Rewritten as handled whole
        // (after the outcome above is journaled), so a kill before the store
        // records no second outcome.
        {
          uint64_t markId = e.id;
          if (!MarkAllHandled(e.payload))
            if (const uint64_t id = journal->Replace(e.id, Journal::kMark, e.payload + "H")) markId = id;
          Keep(markId, kRecordTries, 0, StoreCall::Mark(submitId, fmt, segments));
        }
        continue;
      case Journal::kSetAside:  // the set-aside file's own kind
        break;
    }
    ++unreadable;
    journal->Close(e.id);
  }
  LogF(kLogSevere, kSource,
       "信息：Journal|replayed %zu MOs, %zu long-MO parts, %zu reports, %zu outcomes, %zu marks; %zu submits "
       "unanswered recorded as %u, "
       "%zu rows never sent recorded as %u, %zu rows unproven recorded as %u; %zu records unreadable, "
       "%zu lines damaged, %zu cut short%s%s",
       mos, parts, reports, outcomes, marks, lost, kErrAnswerLost, neverSent, kErrNeverSent, unproven, kErrAnswerLost,
       unreadable, found.damaged, found.cut, found.keptAside.empty() ? "" : "; the file as it was is kept as ",
       found.keptAside.c_str());
}

}  // namespace relay
