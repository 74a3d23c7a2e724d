// SplitRows: the outcomes of MT rows split into segments, decided once per
// row. A segment settles when its answer comes, its write fails, its answer
// is lost, or it is never sent; when every segment of the row has settled,
// the row's one outcome is handed back: the last segment's Msg_Id with
// result 0 when every segment was accepted, else the result (and Msg_Id, if
// any) of the first segment in segment order that certainly did not reach
// the handset (refused, not written, never sent), and only when there is
// none, that of the first whose answer was lost (it may have).
//
// Who touches it when: whoever settles a segment (pool workers, receive
// threads, the submitting thread, the releasing thread), each call under
// the class's lock; the caller records the outcome handed back, outside it.
// A row leaves exactly once, with its last segment to settle.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {

class SplitRows {
 public:
  // `uncertain`: the result of a segment whose answer was lost.
  explicit SplitRows(uint32_t uncertain) : uncertain_(uncertain) {}

  struct Outcome {
    uint32_t submitId;
    std::string msgId;
    uint32_t result;
    std::vector<uint64_t> sentJournalIds;  // the segments' submit records (none 0)
  };

  // Segment `number` of `total` settled with `result`, `written` when it
  // reached the gateway; the row's outcome once it was the last to settle. A
  // row of one segment settles at once.
  std::optional<Outcome> Settle(uint32_t submitId, uint32_t total, uint32_t number, uint32_t result,
                                const std::string& msgId, uint64_t sentJournalId, bool written);
  // A segment of the row could not go out: the later ones are not to be sent.
  bool Cut(uint32_t submitId);
  // Rows with segments still to settle.
  size_t Size();

 private:
  struct Segment {
    bool settled = false;
    uint32_t result = 0;
    std::string msgId;
  };
  struct Row {
    std::vector<Segment> segments;  // by number - 1
    uint32_t settled = 0;
    bool cut = false;
    std::vector<uint64_t> sentJournalIds;
  };

  const uint32_t uncertain_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Row> rows_;
};

}  // namespace relay
