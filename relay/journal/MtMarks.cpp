/*
 * Tracks each MT row handed to the client by submit id. Its journal mark stays open until the row
 * is both stored and has every segment handled. Begin journals the mark before the row is recorded
 * in marks_. Stored and the segment calls update the entry under mu_, and CloseIfDone closes the
 * record and forgets the row once both hold.
 */
#include "relay/journal/MtMarks.h"

namespace relay {

bool MtMarks::Begin(uint32_t submitId, uint32_t msgFmt, uint32_t segments) {
  const uint64_t id = journal_.Append(Journal::kMark, MarkPayload(submitId, msgFmt, segments));
  // With the journal closed, id 0 is accepted and the row is tracked only in memory.
  if (id == 0 && journal_.IsOpen()) return false;
  std::lock_guard<std::mutex> g(mu_);
  auto [it, fresh] = marks_.try_emplace(submitId, Mark{id, msgFmt, segments, 0, false});
  if (!fresh) {
    // A second Begin for the same id closes the old record first, so it is not left open.
    journal_.Close(it->second.journalId);
    it->second = Mark{id, msgFmt, segments, 0, false};
  }
  return true;
}

void MtMarks::Stored(uint32_t submitId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = marks_.find(submitId);
  if (it == marks_.end()) return;
  it->second.stored = true;
  CloseIfDone(it);
}

void MtMarks::Abandon(uint32_t submitId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = marks_.find(submitId);
  if (it == marks_.end()) return;
  journal_.Close(it->second.journalId);
  marks_.erase(it);
}

void MtMarks::SegmentHandled(uint32_t submitId) { Handle(submitId, nullptr); }

uint64_t MtMarks::SegmentSent(uint32_t submitId) {
  const std::string sent = SentPayload(submitId);
  return Handle(submitId, &sent);
}

uint64_t MtMarks::Handle(uint32_t submitId, const std::string* sent) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = marks_.find(submitId);
  // With no mark, the submit record is still journaled but nothing is counted.
  if (it == marks_.end()) return sent ? journal_.Append(Journal::kSent, *sent) : 0;
  Mark& m = it->second;
  ++m.handled;
  uint64_t sentId = 0;
  if (!m.stored && m.handled == m.segments) {
    // Handed over whole: a restart must not take it for a row never sent.
    const std::string mark = MarkPayload(submitId, m.msgFmt, m.segments) + "H";
    Journal::Record records[] = {{Journal::kSent, sent ? std::string_view(*sent) : std::string_view()},
                                 {Journal::kMark, mark, m.journalId}};
    // Without a sent payload, the subspan drops the submit record and only the mark's rewrite is
    // written.
    journal_.Write(std::span(records).subspan(sent ? 0 : 1));
    sentId = records[0].id;
    // A refused rewrite leaves id 0; the old id is kept, so the first mark is the one later
    // closed.
    if (records[1].id != 0) m.journalId = records[1].id;
  } else if (sent) {
    sentId = journal_.Append(Journal::kSent, *sent);
  }
  CloseIfDone(it);
  return sentId;
}

bool MtMarks::Pending(uint32_t submitId) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = marks_.find(submitId);
  return it != marks_.end() && !it->second.stored;
}

size_t MtMarks::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return marks_.size();
}

void MtMarks::CloseIfDone(std::map<uint32_t, Mark>::iterator it) {
  if (!it->second.stored || it->second.handled < it->second.segments) return;
  journal_.Close(it->second.journalId);
  marks_.erase(it);
}

// The "H" added in Handle follows the last field's trailing space.
bool MarkAllHandled(const std::string& payload) { return !payload.empty() && payload.back() == 'H'; }

}  // namespace relay
