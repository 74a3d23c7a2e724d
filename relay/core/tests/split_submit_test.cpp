// Split MTs in the relay client: once a segment is out the row is taken, no
// segment goes out twice or after one that could not, and the row gets one
// outcome whatever the order and timing of its segments' answers. Outcomes
// are read back from the journal, where they wait without a database.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/core/MyCMPPClient.h"
#include "relay/core/tests/JournalService.h"
#include "relay/core/tests/OneLinkSettings.h"

namespace relay {
namespace {

using test::JournalOutcomes;
using test::JournalService;
using test::ScriptedGateway;
using test::WaitFor;

constexpr uint32_t kSplitId = 500;

// A gateway whose answers the test decides: each submit is answered at once
// with what `answer` gives, or held until Release picks it. Msg_Id is the
// submit's Sequence_Id. With dropAtSplit, the first segment of a split
// message closes the link and no later login is answered.
class HeldGateway {
 public:
  struct Sub {
    uint32_t seq;
    int total, number;
    bool answered;
  };
  using Pick = std::function<std::optional<uint32_t>(const Sub&)>;

  explicit HeldGateway(Pick answer, bool dropAtSplit = false)
      : answer_(std::move(answer)), dropAtSplit_(dropAtSplit),
        gw_([this](ScriptedGateway& g, TCPSocket& s, int i) { Run(g, s, i); }) {}

  uint16_t Port() const { return gw_.Port(); }

  // Answers every held submit that `pick` gives a result for.
  void Release(const Pick& pick) {
    std::lock_guard<std::mutex> g(m_);
    for (Sub& s : subs_)
      if (!s.answered)
        if (std::optional<uint32_t> r = pick(s)) AnswerLocked(s, *r);
  }
  std::vector<Sub> Subs() {
    std::lock_guard<std::mutex> g(m_);
    return subs_;
  }
  size_t CountWhere(const std::function<bool(const Sub&)>& f) {
    size_t n = 0;
    for (const Sub& s : Subs()) n += f(s);
    return n;
  }

 private:
  void AnswerLocked(Sub& s, uint32_t result) {
    test::Bytes id(8, 0);
    for (int i = 0; i < 4; ++i) id[7 - i] = static_cast<uint8_t>(s.seq >> (8 * i));
    test::SendBytes(peer_, test::Pdu(CMPP_SUBMIT_RESP, s.seq, test::SubmitRespBody(true, id, result)));
    s.answered = true;
  }

  void Run(ScriptedGateway& g, TCPSocket& peer, int index) {
    if (index > 0 && dropped_) return;  // the link stays gone
    {
      std::lock_guard<std::mutex> lk(m_);
      peer_ = peer;
    }
    for (;;) {
      test::PeerPdu p = g.Next(peer);
      if (p.result != 0) return;
      std::lock_guard<std::mutex> lk(m_);
      if (p.command == CMPP_CONNECT) {
        g.AnswerConnect(peer, p.seq, 0);
      } else if (p.command == CMPP_ACTIVE_TEST) {
        test::SendBytes(peer, test::Pdu(CMPP_ACTIVE_TEST_RESP, p.seq, {0}));
      } else if (p.command == CMPP_TERMINATE) {
        test::SendBytes(peer, test::Pdu(CMPP_TERMINATE_RESP, p.seq, {}));
        return;
      } else if (p.command == CMPP_SUBMIT) {
        // Header 12 bytes, then Msg_Id 8, Pk_total, Pk_number.
        subs_.push_back({p.seq, p.bytes.at(20), p.bytes.at(21), false});
        if (dropAtSplit_ && subs_.back().total > 1) {
          dropped_ = true;
          return;  // the script's end closes the link
        }
        if (std::optional<uint32_t> r = answer_(subs_.back())) AnswerLocked(subs_.back(), *r);
      }
    }
  }

  Pick answer_;
  const bool dropAtSplit_;
  std::mutex m_;  // guards subs_ and peer_, and every send
  std::vector<Sub> subs_;
  TCPSocket peer_;
  std::atomic<bool> dropped_{false};
  ScriptedGateway gw_;  // last: its threads end before the members they use
};

SubmitRecord Split(uint32_t id, uint32_t bytes) {
  SubmitRecord r = test::OneSubmit(id);
  r.Msg_Length = bytes;  // Msg_Fmt 0: 150 content bytes per segment
  for (uint32_t i = 0; i < bytes; ++i) r.Msg_Content[i] = static_cast<uint8_t>('a' + i % 26);
  return r;
}

class SplitSubmit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "kestrel-split-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the client on `gw` and hands it `singles` single submits, which
  // the gateway holds or answers as `gw` decides; the window's worth written.
  void Start(HeldGateway& gw, int singles = 0) {
    service_ = std::make_unique<JournalService>(dir_ + "/mobrelay.journal");
    client_ = std::make_unique<MyCMPPClient>(service_.get());
    ASSERT_EQ(client_->Initialise(test::OneLinkSettings(gw.Port(), 4)), 1);
    client_->SetSubmitWait(300, 20);  // at most 6 s for a free place
    for (int i = 1; i <= singles; ++i) {
      SubmitRecord r = test::OneSubmit(static_cast<uint32_t>(i));
      ASSERT_EQ(client_->Submit(r), 0);
    }
    client_->WriteQueued();  // the end of the caller's run, as the MT thread's
    const int written = std::min(singles, CMPPConnection::kWindow + 1);
    ASSERT_TRUE(WaitFor([&] { return gw.Subs().size() == static_cast<size_t>(written); }));
  }
  // Singles that fill what a link takes (the window on the wire, a window
  // queued behind it) but for one place.
  static constexpr int kFillButOne = CMPPConnection::kWindow + CMPPConnection::kQueueDepth;
  // Ends the client (what is unanswered is recorded as lost) and reads its outcomes.
  JournalOutcomes Finish() {
    client_.reset();
    service_.reset();
    return test::ReadOutcomes(dir_ + "/mobrelay.journal");
  }
  // The row's one outcome; fails the test when there is not exactly one.
  static std::pair<uint32_t, std::string> OneOutcome(const JournalOutcomes& o, uint32_t id) {
    auto it = o.bySubmitId.find(id);
    if (it == o.bySubmitId.end()) {
      ADD_FAILURE() << "no outcome for " << id;
      return {~0u, ""};
    }
    EXPECT_EQ(it->second.size(), 1u) << "outcomes of " << id;
    return it->second.front();
  }

  std::string dir_;
  std::unique_ptr<JournalService> service_;
  std::unique_ptr<MyCMPPClient> client_;
};

const auto kHold = [](const HeldGateway::Sub&) -> std::optional<uint32_t> { return std::nullopt; };
const auto kAll = [](const HeldGateway::Sub&) -> std::optional<uint32_t> { return 0u; };
const auto kSingles = [](const HeldGateway::Sub& s) -> std::optional<uint32_t> {
  return s.total == 1 ? std::optional<uint32_t>(0) : std::nullopt;
};
bool SplitSegment(const HeldGateway::Sub& s) { return s.total > 1; }

// Segment 1 takes the link's last place and segment 2 finds none for its
// whole wait; room comes after it. The row is taken (marked), segments 2
// and 3 never go out, and neither does segment 1, still queued when the row
// was cut: alone it would be an orphan on the handset. The row's outcome
// says it went out in part at most.
TEST_F(SplitSubmit, ASegmentWithoutRoomEndsTheRowWhichStaysTaken) {
  HeldGateway gw(kHold);
  Start(gw, kFillButOne);
  client_->SetSubmitWait(50, 20);
  SubmitRecord r = Split(kSplitId, 400);  // three segments
  EXPECT_EQ(client_->Submit(r), 0) << "a row with a segment handed on is taken";
  EXPECT_EQ(r.Pk_total, 3);
  gw.Release(kAll);  // room at last: the queued go out as answers come
  const uint32_t laterId = kFillButOne + 1;
  SubmitRecord later = test::OneSubmit(laterId);
  ASSERT_EQ(client_->Submit(later), 0);
  client_->WriteQueued();
  ASSERT_TRUE(WaitFor([&] { return gw.Subs().size() == laterId; }));
  gw.Release(kAll);
  ASSERT_TRUE(WaitFor([&] { return client_->PendingCount() == 0 && client_->SplitPending() == 0; }));
  EXPECT_EQ(gw.CountWhere(SplitSegment), 0u) << "no segment of the cut row went out";
  EXPECT_EQ(gw.Subs().size(), static_cast<size_t>(laterId));

  const JournalOutcomes o = Finish();
  EXPECT_EQ(OneOutcome(o, kSplitId).first, MyCMPPClient::kErrPartlySent);
  for (uint32_t id = 1; id <= laterId; ++id) EXPECT_EQ(OneOutcome(o, id).first, 0u) << id;
  EXPECT_EQ(o.sentOpen, 0);
}

// The link goes down as segment 1 arrives, while segment 2 waits queued for
// room, and no login comes again: segment 2 is never sent. That the text is
// not whole is certain, whatever became of segment 1, whose answer is lost:
// the row is partly sent.
TEST_F(SplitSubmit, TheLinkGoneAfterTheFirstSegment) {
  HeldGateway gw(kHold, /*dropAtSplit=*/true);
  Start(gw, 16);
  client_->SetSubmitWait(50, 20);
  SubmitRecord r = Split(kSplitId, 300);
  EXPECT_EQ(client_->Submit(r), 0);
  client_->WriteQueued();  // the window's last place: segment 1
  ASSERT_TRUE(WaitFor([&] { return gw.CountWhere(SplitSegment) == 1; }));
  // Segment 2 settles once the next login has failed; segment 1's answer
  // can still come until the release.
  EXPECT_TRUE(WaitFor([&] { return client_->SplitPending() == 1; }));
  const JournalOutcomes o = Finish();
  EXPECT_EQ(OneOutcome(o, kSplitId).first, MyCMPPClient::kErrPartlySent);
  for (uint32_t id = 1; id <= 16; ++id) EXPECT_EQ(OneOutcome(o, id).first, MyCMPPClient::kErrAnswerLost) << id;
  EXPECT_EQ(o.sentOpen, 0);
}

// The gateway refuses segment 1 and accepts segment 2: the refusal is the outcome.
TEST_F(SplitSubmit, ARefusedFirstSegmentIsTheRowsOutcome) {
  HeldGateway gw([](const HeldGateway::Sub& s) -> std::optional<uint32_t> { return s.number == 1 ? 13u : 0u; });
  Start(gw);
  SubmitRecord r = Split(kSplitId, 300);
  ASSERT_EQ(client_->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] { return client_->PendingCount() == 0 && client_->SplitPending() == 0; }));
  const std::vector<HeldGateway::Sub> subs = gw.Subs();
  ASSERT_EQ(subs.size(), 2u);
  const auto [result, msgId] = OneOutcome(Finish(), kSplitId);
  EXPECT_EQ(result, 13u);
  EXPECT_EQ(msgId, std::to_string(subs[0].seq)) << "the refused segment's Msg_Id";
}

// The order in which a row's segments are written and answered, as the
// workers see it: "S2" writes segment 2, "A1" records segment 1's answer.
// Whatever the order, the row gets one outcome, once both answers are in.
struct OrderCase {
  const char* name;
  std::vector<const char*> steps;
  uint32_t firstResult;
  uint32_t outcome;
  int msgIdOf;  // the segment whose Msg_Id the outcome carries
};

TEST_F(SplitSubmit, OneOutcomeWhateverTheOrderOfWritesAndAnswers) {
  const OrderCase cases[] = {
      {"answer before the next segment is written", {"S1", "A1", "S2", "A2"}, 0, 0, 2},
      {"answers after both writes", {"S1", "S2", "A1", "A2"}, 0, 0, 2},
      {"the last answered first", {"S1", "S2", "A2", "A1"}, 0, 0, 2},
      {"a refusal answered before the next write", {"S1", "A1", "S2", "A2"}, 13, 13, 1},
      {"a refusal answered last", {"S1", "S2", "A2", "A1"}, 13, 13, 1},
  };
  uint32_t id = kSplitId;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::remove((dir_ + "/mobrelay.journal").c_str());
    service_ = std::make_unique<JournalService>(dir_ + "/mobrelay.journal");
    client_ = std::make_unique<MyCMPPClient>(service_.get());
    SubmitRecord seg[3];
    for (int n = 1; n <= 2; ++n) {
      seg[n] = Split(id, 300);
      seg[n].Pk_total = 2;
      seg[n].Pk_number = static_cast<uint8_t>(n);
      seg[n].Sequence_Id = 7000 + id * 10 + n;
    }
    for (const std::string step : c.steps) {
      const int n = step[1] - '0';
      if (step[0] == 'S') {
        client_->OnSubmit(nullptr, seg[n]);
        client_->OnSubmitOK(nullptr, seg[n]);
      } else {
        uint8_t msgId[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)};
        client_->OnSubmitResp(nullptr, msgId, n == 1 ? c.firstResult : 0, seg[n].Sequence_Id);
      }
    }
    EXPECT_EQ(client_->SplitPending(), 0u);
    EXPECT_EQ(client_->PendingCount(), 0u);
    const auto [result, msgId] = OneOutcome(Finish(), id);
    EXPECT_EQ(result, c.outcome);
    EXPECT_EQ(msgId, std::to_string(c.msgIdOf));
  }
}

// Both segments out before any answer, the last answered first: one outcome
// once both are in, with the last segment's Msg_Id.
TEST_F(SplitSubmit, AnswersAfterBothSegmentsInEitherOrder) {
  HeldGateway gw(kHold);
  Start(gw);
  SubmitRecord r = Split(kSplitId, 300);
  ASSERT_EQ(client_->Submit(r), 0);
  ASSERT_TRUE(WaitFor([&] { return gw.Subs().size() == 2; }));
  gw.Release([](const HeldGateway::Sub& s) -> std::optional<uint32_t> {
    return s.number == 2 ? std::optional<uint32_t>(0) : std::nullopt;
  });
  ASSERT_TRUE(WaitFor([&] { return client_->PendingCount() == 1; }));
  EXPECT_EQ(client_->SplitPending(), 1u) << "no outcome while segment 1 is unanswered";
  gw.Release(kAll);
  ASSERT_TRUE(WaitFor([&] { return client_->PendingCount() == 0 && client_->SplitPending() == 0; }));
  const uint32_t second = gw.Subs().at(1).seq;
  const auto [result, msgId] = OneOutcome(Finish(), kSplitId);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(msgId, std::to_string(second));
}

// A segment whose write failed ends its row: a later segment handed on
// already is not written when its turn comes. A refused one does not: the
// gateway has seen it, and the rest follows as it was handed on.
TEST_F(SplitSubmit, ASegmentThatCouldNotGoOutStopsTheLaterOnes) {
  service_ = std::make_unique<JournalService>(dir_ + "/mobrelay.journal");
  client_ = std::make_unique<MyCMPPClient>(service_.get());
  auto segment = [](uint32_t id, int n, uint32_t seq) {
    SubmitRecord r = Split(id, 300);
    r.Pk_total = 2;
    r.Pk_number = static_cast<uint8_t>(n);
    r.Sequence_Id = seq;
    return r;
  };
  SubmitRecord unwritten = segment(kSplitId, 1, 0);  // no login: never written
  unwritten.LastError = 16001;
  client_->OnSubmitFail(nullptr, unwritten);
  EXPECT_EQ(client_->OnSubmit(nullptr, segment(kSplitId, 2, 11)), 0) << "segment 2 is not written";

  SubmitRecord refused = segment(kSplitId + 1, 1, 21);
  ASSERT_EQ(client_->OnSubmit(nullptr, refused), 1);
  client_->OnSubmitOK(nullptr, refused);
  const uint8_t msgId[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  client_->OnSubmitResp(nullptr, msgId, 13, 21);
  SubmitRecord next = segment(kSplitId + 1, 2, 22);
  EXPECT_EQ(client_->OnSubmit(nullptr, next), 1) << "segment 2 of a refused row goes as handed on";
  client_->OnSubmitOK(nullptr, next);
  const uint8_t msgId2[8] = {0, 0, 0, 0, 0, 0, 0, 10};
  client_->OnSubmitResp(nullptr, msgId2, 0, 22);

  EXPECT_EQ(client_->SplitPending(), 0u);
  const JournalOutcomes o = Finish();
  EXPECT_EQ(OneOutcome(o, kSplitId).first, 16001u);
  EXPECT_EQ(OneOutcome(o, kSplitId + 1), std::make_pair(13u, std::string("9")));
  EXPECT_EQ(o.sentOpen, 0);
}

// What a kill leaves of split rows: the submit records of their segments,
// and for one row its outcome already. The next start records each row once.
TEST_F(SplitSubmit, AKilledSplitRowIsReplayedOnce) {
  const std::string path = dir_ + "/mobrelay.journal";
  {
    Journal left;
    ASSERT_TRUE(left.Open(path));
    left.Append(Journal::kSent, SentPayload(kSplitId));
    left.Append(Journal::kSent, SentPayload(kSplitId));
    left.Append(Journal::kSent, SentPayload(kSplitId + 1));
    left.Append(Journal::kOutcome, OutcomePayload(kSplitId + 1, "77", 0));
    left.Append(Journal::kSent, SentPayload(kSplitId + 1));
  }
  service_ = std::make_unique<JournalService>(path);
  client_ = std::make_unique<MyCMPPClient>(service_.get());
  client_->ReplayJournal();
  const JournalOutcomes o = Finish();
  EXPECT_EQ(OneOutcome(o, kSplitId).first, MyCMPPClient::kErrAnswerLost);
  const auto [result, msgId] = OneOutcome(o, kSplitId + 1);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(msgId, "77");
  EXPECT_EQ(o.sentOpen, 0);
}

}  // namespace
}  // namespace relay
