#include "relay/core/PendingSubmits.h"

#include <algorithm>
#include <utility>

namespace relay {

std::list<PendingSubmits::Entry>::iterator PendingSubmits::FindSequence(uint32_t sequenceId) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return e.record.Sequence_Id == sequenceId; });
}

std::optional<PendingSubmits::Entry> PendingSubmits::Take(std::list<Entry>::iterator it) {
  if (it == entries_.end()) return std::nullopt;
  Entry e = *it;
  entries_.erase(it);
  return e;
}

std::optional<PendingSubmits::Entry> PendingSubmits::Add(Link link, uint64_t login, uint64_t sentJournalId,
                                                         const SubmitRecord& record) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.record.SubmitID == record.SubmitID; });
  std::optional<Entry> replaced = Take(it);
  entries_.push_back(Entry{link, login, false, false, sentJournalId, record});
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
  uint64_t& latest = logins_[link];
  latest = std::max(latest, login);
  std::list<Entry> lost;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->link == link && it->login < latest && it->written && !it->answered)
      lost.splice(lost.end(), entries_, it);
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
  logins_.clear();
  std::list<Entry> lost;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (!it->answered) lost.splice(lost.end(), entries_, it);
    it = next;
  }
  return lost;
}

size_t PendingSubmits::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

}  // namespace relay
