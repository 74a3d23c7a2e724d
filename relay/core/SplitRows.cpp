/*
 * Keeps, per split SubmitID, one slot per segment and a count of those settled; the last segment
 * to settle picks the row's result and erases the row, and Cut reports whether a segment was
 * marked as not written.
 */
#include "relay/core/SplitRows.h"

namespace relay {

std::optional<SplitRows::Outcome> SplitRows::Settle(uint32_t submitId, uint32_t total, uint32_t number,
                                                    uint32_t result, const std::string& msgId,
                                                    uint64_t sentJournalId, bool written) {
  // Example: total 1, number 0, or 3 of 2 settles alone at once and creates no row.
  if (total <= 1 || number < 1 || number > total) {
    Outcome single{submitId, msgId, result, {}};
    if (sentJournalId != 0) single.sentJournalIds.push_back(sentJournalId);
    return single;
  }
  std::lock_guard<std::mutex> g(mu_);
  Row& row = rows_[submitId];
  if (row.segments.size() < total) row.segments.resize(total);
  if (sentJournalId != 0) row.sentJournalIds.push_back(sentJournalId);
  if (!written) row.cut = true;
  Segment& s = row.segments[number - 1];
  // A repeated settle does not count twice, so the count reaches the size only once.
  if (s.settled) return std::nullopt;  // settled already: the first word stands
  s = Segment{true, result, msgId};
  if (++row.settled < row.segments.size()) return std::nullopt;

  Outcome o{submitId, row.segments.back().msgId, 0, std::move(row.sentJournalIds)};
  const Segment* decides = nullptr;
  // Example: results 0, 16007, 5 give 5; results 0, 16007, 0 give 16007.
  for (const Segment& seg : row.segments) {
    if (seg.result == 0) continue;
    if (seg.result != uncertain_) {
      decides = &seg;
      break;
    }
    if (!decides) decides = &seg;
  }
  if (decides) {
    o.result = decides->result;
    o.msgId = decides->msgId;
  }
  // After the erase, a later Settle of this SubmitID starts a new row.
  rows_.erase(submitId);
  return o;
}

bool SplitRows::Cut(uint32_t submitId) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = rows_.find(submitId);
  return it != rows_.end() && it->second.cut;
}

size_t SplitRows::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return rows_.size();
}

}  // namespace relay
