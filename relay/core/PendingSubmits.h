// PendingSubmits: the relay client's submits that are written or being
// written and wait for their outcome, one entry per segment of a row (a
// SubmitID and its Pk_number), each with the link and the login it went out
// on and its journal record. What a split row's segments come to is summed
// up by SplitRows.
//
// Who touches it when (each call takes the class's own lock; whatever a call
// hands back, its caller records, outside the lock):
//  - Add: the thread that sends (the submitting thread or a pool worker),
//    under the link's send lock, before the write.
//  - Written: that thread, once the write went out.
//  - TakeFailed: that thread, when the write failed.
//  - AnswerRead: the receive thread that read the answer, before it hands it on.
//  - TakeAnswered: the thread that records that answer (a pool worker, or the
//    receive thread while the pool stops).
//  - NewLogin: the thread that completed a login of the link.
//  - Forget: the thread that stops the link.
//  - TakeAll: Release, once the pool has run everything and the answers were awaited.
// An entry leaves exactly once, and whoever takes it records its outcome; a
// call that finds no entry records nothing, so a row never gets two.
// Entries keep the two fields of the record that anything reads, indexed by
// both: with the outcomes behind the sends the list holds thousands, and every
// submit and answer looks an entry up.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "relay/cmpp/CmppRecords.h"

namespace relay {

class PendingSubmits {
 public:
  using Link = const void*;  // the connection, only ever compared
  struct Entry {
    Link link;
    uint64_t login;          // the link's login it is written on
    bool written;            // the write went out
    bool answered;           // its answer was read and is being recorded
    uint64_t sentJournalId;  // its journal record, written before the write
    struct {
      uint32_t SubmitID;
      uint32_t Sequence_Id;
      uint8_t Pk_total;
      uint8_t Pk_number;
    } record;  // of the record sent
  };

  // A new submit; the entry it replaces (the same segment of the row sent
  // before), whose outcome nobody records any more.
  std::optional<Entry> Add(Link link, uint64_t login, uint64_t sentJournalId, const SubmitRecord& record);
  // The write went out. When the link has logged in again meanwhile, its
  // answer can never come: the entry is handed back as lost.
  std::optional<Entry> Written(uint32_t sequenceId);
  std::optional<Entry> TakeFailed(uint32_t sequenceId);
  void AnswerRead(uint32_t sequenceId);
  std::optional<Entry> TakeAnswered(uint32_t sequenceId);
  // A new login of the link: what went out on an earlier one and is not
  // answered never will be. Entries whose write has not gone out yet stay
  // with their worker, and one answered stays with whoever records it.
  std::list<Entry> NewLogin(Link link, uint64_t login);
  void Forget(Link link);
  // Everything not answered: after the release's wait none of it will be.
  // An answered entry stays with the thread that is recording its answer.
  std::list<Entry> TakeAll();
  size_t Size();

 private:
  using Iterator = std::list<Entry>::iterator;
  Iterator FindSequence(uint32_t sequenceId);
  std::optional<Entry> Take(Iterator it);
  // Out of the indexes; the caller erases or splices it.
  void Unindex(Iterator it);

  std::mutex mu_;
  std::list<Entry> entries_;  // in the order of their sends
  static uint64_t SegmentKey(uint32_t submitId, uint8_t number) { return uint64_t{submitId} << 8 | number; }
  std::unordered_map<uint32_t, Iterator> bySequence_;
  std::unordered_map<uint64_t, Iterator> bySegment_;
  std::map<Link, uint64_t> logins_;  // the latest login NewLogin was told of, per link
};

}  // namespace relay
