/*
 * Keeps the pending entries in one list, in send order, with two hash indexes by Sequence_Id and
 * by segment key that point at list iterators; those iterators stay valid while other entries are
 * added or erased, so the indexes never need rebuilding. Every public call takes mu_, and the
 * private helpers run only inside such a call. The logins_ map lets Written and NewLogin agree,
 * whichever comes second, on which of them hands back a written, unanswered entry from a replaced
 * login, so it leaves only once.
 */
#include "relay/core/PendingSubmits.h"

#include <algorithm>
#include <utility>

namespace relay {

PendingSubmits::Iterator PendingSubmits::FindSequence(uint32_t sequenceId) {
  auto found = bySequence_.find(sequenceId);
  return found == bySequence_.end() ? entries_.end() : found->second;
}

void PendingSubmits::Unindex(Iterator it) {
  auto bySequence = bySequence_.find(it->record.Sequence_Id);
  // Each slot is erased only if it still points at this entry: a later Add reusing the sequence id
  // may already have overwritten it, and that newer mapping must stay.
  if (bySequence != bySequence_.end() && bySequence->second == it) bySequence_.erase(bySequence);
  auto bySegment = bySegment_.find(SegmentKey(it->record.SubmitID, it->record.Pk_number));
  if (bySegment != bySegment_.end() && bySegment->second == it) bySegment_.erase(bySegment);
}

std::optional<PendingSubmits::Entry> PendingSubmits::Take(Iterator it) {
  if (it == entries_.end()) return std::nullopt;
  Entry e = *it;
  Unindex(it);
  entries_.erase(it);
  return e;
}

std::optional<PendingSubmits::Entry> PendingSubmits::Add(Link link, uint64_t login, uint64_t sentJournalId,
                                                         const SubmitRecord& record) {
  const uint32_t submitId = record.SubmitID, sequenceId = record.Sequence_Id;  // the record is packed
  const uint8_t total = record.Pk_total, number = record.Pk_number;
  // Example: SubmitID 5, segment 2 gives 5 << 8 | 2 = 1282; Pk_number fits the low byte.
  const uint64_t key = SegmentKey(submitId, number);
  std::lock_guard<std::mutex> g(mu_);
  auto same = bySegment_.find(key);
  // Any earlier entry for the same segment leaves before the new one is indexed, so a segment
  // never has two entries.
  std::optional<Entry> replaced = Take(same == bySegment_.end() ? entries_.end() : same->second);
  entries_.push_back(Entry{link, login, false, false, sentJournalId, {submitId, sequenceId, total, number}});
  const Iterator added = std::prev(entries_.end());
  bySegment_[key] = added;
  bySequence_[sequenceId] = added;
  return replaced;
}

std::optional<PendingSubmits::Entry> PendingSubmits::Written(uint32_t sequenceId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = FindSequence(sequenceId);
  if (it == entries_.end()) return std::nullopt;
  it->written = true;
  // Told under this lock, after the login: either the login's sweep comes
  // later and finds the entry written, or the login is known here.
  auto login = logins_.find(it->link);
  // An answered entry stays with whoever records its answer. Example: written on login 3 while the
  // link's latest is 4, so it is taken as lost.
  if (!it->answered && login != logins_.end() && it->login < login->second) return Take(it);
  return std::nullopt;
}

std::optional<PendingSubmits::Entry> PendingSubmits::TakeFailed(uint32_t sequenceId) {
  std::lock_guard<std::mutex> g(mu_);
  return Take(FindSequence(sequenceId));
}

void PendingSubmits::AnswerRead(uint32_t sequenceId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = FindSequence(sequenceId);
  if (it != entries_.end()) it->answered = true;
}

std::optional<PendingSubmits::Entry> PendingSubmits::TakeAnswered(uint32_t sequenceId) {
  std::lock_guard<std::mutex> g(mu_);
  return Take(FindSequence(sequenceId));
}

std::list<PendingSubmits::Entry> PendingSubmits::NewLogin(Link link, uint64_t login) {
  std::lock_guard<std::mutex> g(mu_);
  // An unseen link starts at 0; max keeps a late, older login from lowering the latest.
  uint64_t& latest = logins_[link];
  latest = std::max(latest, login);
  std::list<Entry> lost;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    // Unwritten entries stay, and Written hands them back once their write is told.
    if (it->link == link && it->login < latest && it->written && !it->answered) {
      Unindex(it);
      // next was saved before, because splice moves this node into lost without copying it.
      lost.splice(lost.end(), entries_, it);
    }
    it = next;
  }
  return lost;
}

void PendingSubmits::Forget(Link link) {
  std::lock_guard<std::mutex> g(mu_);
  logins_.erase(link);
}

std::list<PendingSubmits::Entry> PendingSubmits::TakeAll() {
  std::lock_guard<std::mutex> g(mu_);
  // With no logins left, a later Written finds no login and hands nothing back.
  logins_.clear();
  std::list<Entry> lost;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (!it->answered) {
      Unindex(it);
      lost.splice(lost.end(), entries_, it);
    }
    it = next;
  }
  return lost;
}

size_t PendingSubmits::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

}  // namespace relay
