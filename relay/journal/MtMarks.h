// The journal records of MT rows handed to the client ("marks"). A mark is
// written before the row goes to the client and closed once the row's mark
// is stored (UpdateSubmit) and every segment of it was written or failed;
// until then a kill leaves it open, and the next start knows the row was
// handed over. When all segments are handled before the mark is stored, the
// record is written again with that fact, so a restart only stores the mark;
// a rewrite the journal refuses leaves the first record open.
//
// Threads: the MT thread begins and abandons marks, its mark writer stores
// them; pool workers note segments and journal their submits. Everything is
// guarded by mu_.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "relay/journal/Journal.h"

namespace relay {

class MtMarks {
 public:
  explicit MtMarks(Journal& journal) : journal_(journal) {}

  // False when the journal is open but refused the mark: the row must not
  // be handed over (it stays waiting in Submit for a later poll).
  bool Begin(uint32_t submitId, uint32_t msgFmt, uint32_t segments);
  void Stored(uint32_t submitId);
  // The client did not take the row: it stays waiting in Submit.
  void Abandon(uint32_t submitId);
  // A segment of the row was written (or failed before it could be).
  void SegmentHandled(uint32_t submitId);
  // A segment of the row is about to be written: journals its submit record
  // (Journal::kSent), with the mark's rewrite in the same write when it is
  // the row's last, and notes the segment handled. The submit record's id.
  uint64_t SegmentSent(uint32_t submitId);
  size_t Count() const;
  // Whether the row has a mark not yet stored.
  bool Pending(uint32_t submitId) const;

 private:
  struct Mark {
    uint64_t journalId;
    uint32_t msgFmt, segments, handled;
    bool stored;
  };
  // Notes a segment handled; `sent`, when given, is the segment's submit
  // payload to journal first. Its record's id.
  uint64_t Handle(uint32_t submitId, const std::string* sent);
  void CloseIfDone(std::map<uint32_t, Mark>::iterator it);

  Journal& journal_;
  mutable std::mutex mu_;
  std::map<uint32_t, Mark> marks_;
};

// A mark's payload carries "H" when every segment was handled.
bool MarkAllHandled(const std::string& payload);

}  // namespace relay
