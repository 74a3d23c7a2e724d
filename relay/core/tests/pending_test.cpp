// The relay client's pending submits: which entries a new login sweeps,
// which stay with the thread that will record them, and that each entry is
// handed out once, so no row gets two outcomes.
#include <gtest/gtest.h>

#include <set>

#include "relay/core/PendingSubmits.h"

namespace relay {
namespace {

const int kLinkA = 0, kLinkB = 0;
const PendingSubmits::Link a = &kLinkA, b = &kLinkB;

SubmitRecord Segment(uint32_t submitId, uint32_t sequenceId) {
  SubmitRecord r{};
  r.SubmitID = submitId;
  r.Sequence_Id = sequenceId;
  return r;
}

std::set<uint32_t> Ids(const std::list<PendingSubmits::Entry>& entries) {
  std::set<uint32_t> ids;
  for (const PendingSubmits::Entry& e : entries) ids.insert(uint32_t{e.record.SubmitID});
  return ids;
}

// Entries of link a's login 1 in every state, one of its login 2 and one of
// link b, when link a logs in for the third time.
TEST(PendingSubmits, ANewLoginSweepsOnlyWhatWentOutOnAnOlderOneAndIsUnanswered) {
  PendingSubmits p;
  p.NewLogin(a, 1);
  p.NewLogin(b, 1);
  p.Add(a, 1, 11, Segment(1, 101));  // written, unanswered: lost
  p.Add(a, 1, 12, Segment(2, 102));  // written, answer read and queued
  p.Add(a, 1, 13, Segment(3, 103));  // its write has not ended yet
  p.Add(a, 2, 14, Segment(4, 104));  // written on login 2, unanswered: lost too
  p.Add(b, 1, 15, Segment(5, 105));  // another link
  for (uint32_t seq : {101u, 102u, 104u, 105u}) EXPECT_FALSE(p.Written(seq));
  p.AnswerRead(102);

  const std::list<PendingSubmits::Entry> lost = p.NewLogin(a, 3);
  EXPECT_EQ(Ids(lost), (std::set<uint32_t>{1, 4}));
  EXPECT_EQ(lost.front().sentJournalId, 11u);
  EXPECT_EQ(p.Size(), 3u);

  // The answered one is recorded with its answer, once.
  ASSERT_TRUE(p.TakeAnswered(102));
  EXPECT_FALSE(p.TakeAnswered(102));
  // The write that ends after the new login: its answer can never come.
  const std::optional<PendingSubmits::Entry> late = p.Written(103);
  ASSERT_TRUE(late);
  EXPECT_EQ(uint32_t{late->record.SubmitID}, 3u);
  EXPECT_FALSE(p.TakeFailed(103)) << "taken already: nothing more to record";
  EXPECT_EQ(Ids(p.TakeAll()), (std::set<uint32_t>{5}));
}

TEST(PendingSubmits, AWriteThatFailsAfterASweepKeepsItsOwnOutcome) {
  PendingSubmits p;
  p.NewLogin(a, 1);
  p.Add(a, 1, 21, Segment(7, 201));  // being written when the link drops
  EXPECT_TRUE(p.NewLogin(a, 2).empty());
  const std::optional<PendingSubmits::Entry> failed = p.TakeFailed(201);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->sentJournalId, 21u);
  EXPECT_TRUE(p.NewLogin(a, 3).empty());
  EXPECT_TRUE(p.TakeAll().empty());
}

TEST(PendingSubmits, EachSegmentOfARowKeepsItsEntry) {
  PendingSubmits p;
  SubmitRecord one = Segment(9, 301), two = Segment(9, 302), again = Segment(9, 303);
  one.Pk_total = two.Pk_total = again.Pk_total = 2;
  one.Pk_number = 1;
  two.Pk_number = again.Pk_number = 2;
  EXPECT_FALSE(p.Add(a, 1, 31, one));
  EXPECT_FALSE(p.Add(b, 1, 32, two)) << "another segment of the row is no replacement";
  EXPECT_EQ(p.Size(), 2u);
  const std::optional<PendingSubmits::Entry> first = p.TakeAnswered(301);
  ASSERT_TRUE(first) << "the first segment's answer finds its entry after the second was sent";
  EXPECT_EQ(first->record.Pk_number, 1);
  // The same segment sent again takes the earlier send's place.
  const std::optional<PendingSubmits::Entry> replaced = p.Add(b, 1, 33, again);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(uint32_t{replaced->record.Sequence_Id}, 302u);
  EXPECT_FALSE(p.TakeAnswered(302));
  ASSERT_TRUE(p.TakeAnswered(303));
}

TEST(PendingSubmits, ReleaseTakesEverythingButWhatIsBeingRecorded) {
  PendingSubmits p;
  p.Add(a, 1, 41, Segment(1, 401));
  p.Add(a, 1, 42, Segment(2, 402));
  p.Written(401);
  p.AnswerRead(402);
  EXPECT_EQ(Ids(p.TakeAll()), (std::set<uint32_t>{1}));
  ASSERT_TRUE(p.TakeAnswered(402));
  EXPECT_EQ(p.Size(), 0u);
  // The links' logins are forgotten with them: a new link at the same
  // address starts from login 1 again.
  p.Add(a, 1, 43, Segment(3, 403));
  EXPECT_FALSE(p.Written(403));
}

}  // namespace
}  // namespace relay
