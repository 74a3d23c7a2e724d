#include "relay/journal/Journal.h"
#include "relay/journal/MtMarks.h"
#include "relay/journal/StoreQueue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "relay/log/Log.h"

namespace {

using relay::Journal;

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrel-journal-XXXXXX").string();
    dir_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string File() const { return dir_ + "/mobrelay.journal"; }

 private:
  std::string dir_;
};

struct CaptureSink : relay::ILogSink {
  std::vector<std::string> lines;
  bool Enabled(int) const override { return true; }
  void Write(int, std::string_view, std::string_view text) override { lines.emplace_back(text); }
};

TEST(Journal, OpenRecordsComeBackAfterARestartInTheirOrder) {
  TempDir d;
  const std::string binary("a\0b\nc\xff", 6);  // any bytes at all
  uint64_t keep1, keep2;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    keep1 = j.Append(Journal::kMo, binary);
    const uint64_t sent = j.Append(Journal::kSent, relay::SentPayload(7));
    const uint64_t done = j.Append(Journal::kMark, relay::MarkPayload(7, 8, 2));
    keep2 = j.Replace(sent, Journal::kOutcome, relay::OutcomePayload(7, "123456", 16007));
    j.Close(done);
    EXPECT_EQ(j.OpenCount(), 2u);
  }  // a process that ends without closing them, as a kill would
  struct stat st {};
  ASSERT_EQ(::stat(d.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "holds numbers and texts";

  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  const std::vector<Journal::Entry> left = j.Leftover();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, keep1);
  EXPECT_EQ(left[0].kind, Journal::kMo);
  EXPECT_EQ(left[0].payload, binary);
  EXPECT_EQ(left[1].id, keep2);
  uint32_t id = 0, result = 0;
  std::string msgId;
  ASSERT_TRUE(relay::ParseOutcome(left[1].payload, id, msgId, result));
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(msgId, "123456");
  EXPECT_EQ(result, 16007u);
  // New ids never repeat old ones.
  EXPECT_GT(j.Append(Journal::kSent, relay::SentPayload(9)), keep2);
}

TEST(Journal, ALineCutShortByAKillIsNoRecordAndAClosedFileIsEmptied) {
  TempDir d;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    j.Append(Journal::kSent, relay::SentPayload(1));
  }
  { std::ofstream(d.File(), std::ios::app) << "O 99 3132"; }  // no line end
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  ASSERT_EQ(j.Leftover().size(), 1u);
  j.Close(j.Leftover()[0].id);
  EXPECT_EQ(j.OpenCount(), 0u);
  // A file grown large is emptied once nothing in it is open.
  for (uint64_t n = 0; n < Journal::kEmptyBytes / 200 + 10; ++n) j.Close(j.Append(Journal::kMo, std::string(100, 'x')));
  EXPECT_LT(std::filesystem::file_size(d.File()), Journal::kEmptyBytes + 1024);
  EXPECT_LT(j.SizeBytes(), Journal::kEmptyBytes / 2);
}

TEST(Journal, AWriteThatFailsPartWayLeavesNoPartOfItsLineBehind) {
  TempDir d;
  uint64_t before = 0, after = 0;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    before = j.Append(Journal::kMo, "first");
    // A file size limit lets only part of the next line into the file.
    const auto sizeNow = static_cast<rlim_t>(std::filesystem::file_size(d.File()));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cut{sizeNow + 10, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    const uint64_t failed = j.Append(Journal::kMo, std::string(200, 'x'));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(failed, 0u) << "not in the journal";
    EXPECT_EQ(std::filesystem::file_size(d.File()), sizeNow) << "the part that got in is cut away";
    after = j.Append(Journal::kMo, "third");
  }
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  const auto left = j.Leftover();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, before);
  EXPECT_EQ(left[1].id, after);
  EXPECT_EQ(left[1].payload, "third");
}

TEST(Journal, StaysSmallUnderTrafficAndRefusesPastItsLimit) {
  TempDir d;
  CaptureSink sink;
  relay::SetLogSink(&sink);
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File(), 4096));
    const uint64_t held = j.Append(Journal::kMark, relay::MarkPayload(1, 0, 1));  // stays open throughout
    for (int i = 0; i < 2000; ++i) j.Close(j.Append(Journal::kMo, std::string(100, 'x')));
    EXPECT_LE(j.SizeBytes(), 4096u);
    std::vector<uint64_t> ids;
    for (uint64_t id; (id = j.Append(Journal::kMo, std::string(100, 'y'))) != 0;) ids.push_back(id);
    EXPECT_GT(ids.size(), 5u);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("reached its limit"), std::string::npos);
    EXPECT_EQ(j.Append(Journal::kMo, std::string(100, 'y')), 0u) << "still full, no second line";
    EXPECT_EQ(sink.lines.size(), 1u);
    for (uint64_t id : ids) j.Close(id);
    EXPECT_NE(j.Append(Journal::kMo, "z"), 0u) << "room again";
    j.Close(held);
  }
  relay::SetLogSink(nullptr);
}

TEST(Journal, ManyWritersEachRecordOnce) {
  TempDir d;
  constexpr int kThreads = 8, kEach = 500;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const uint64_t id = j.Append(Journal::kSent, relay::SentPayload(static_cast<uint32_t>(t * kEach + i)));
          if (i % 2) j.Close(id);  // every other one stays open
        }
      });
    for (auto& t : ts) t.join();
  }
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  std::vector<bool> seen(kThreads * kEach, false);
  size_t n = 0;
  for (const Journal::Entry& e : j.Leftover()) {
    uint32_t id = 0;
    ASSERT_TRUE(relay::ParseSent(e.payload, id));
    ASSERT_LT(id, seen.size());
    EXPECT_FALSE(seen[id]);
    EXPECT_EQ(id % 2, 0u);
    seen[id] = true;
    ++n;
  }
  EXPECT_EQ(n, size_t(kThreads * kEach / 2));
}

// Compaction copies the open records' lines back from the file: after many
// rounds of it, interleaved with replacements and closes, a restart finds
// exactly the records left open, with their bytes.
TEST(Journal, CompactionsKeepExactlyTheOpenRecords) {
  TempDir d;
  std::map<uint64_t, std::string> open;  // id -> payload
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File(), 8192));
    uint64_t replaced = j.Append(Journal::kSent, relay::SentPayload(1));
    for (int round = 0; round < 300; ++round) {
      const std::string payload =
          std::string("\x00\n", 2) + std::to_string(round) + std::string(size_t(round % 40), 'p');
      const uint64_t id = j.Append(round % 2 ? Journal::kMo : Journal::kOutcome, payload);
      ASSERT_NE(id, 0u) << "round " << round;
      if (round % 7 == 0) open[id] = payload;  // kept to the end
      else j.Close(id);
      if (round % 50 == 0) {
        const std::string outcome = relay::OutcomePayload(1, std::to_string(round), 0);
        replaced = j.Replace(replaced, Journal::kOutcome, outcome);
        ASSERT_NE(replaced, 0u);
      }
    }
    open[replaced] = relay::OutcomePayload(1, "250", 0);
    EXPECT_LE(j.SizeBytes(), 8192u);
    EXPECT_EQ(j.OpenCount(), open.size());
  }
  for (int restart = 0; restart < 2; ++restart) {  // the second reads what the first compacted
    Journal j;
    ASSERT_TRUE(j.Open(d.File(), 8192));
    const std::vector<Journal::Entry> left = j.Leftover();
    ASSERT_EQ(left.size(), open.size());
    auto it = open.begin();
    for (const Journal::Entry& e : left) {
      EXPECT_EQ(e.id, it->first);
      EXPECT_EQ(e.payload, it->second);
      ++it;
    }
  }
}

// An earlier run's file, as the journal has always written it, replays the
// same: closes, a replacement, a line cut short; and it goes on from there.
TEST(Journal, AFileFromAnEarlierRunReplays) {
  TempDir d;
  {
    std::ofstream f(d.File(), std::ios::binary);
    f << "K 1 3520382031\n"     // mark "5 8 1", closed below
         "S 2 3520\n"            // submit "5 ", replaced below
         "D 1\n"
         "M 3 00ff0a\n"          // bytes 00 ff 0a
         "D 2\nO 4 3520302031323334\n"  // the submit's outcome
         "X 5 00\n"              // unknown kind: no record
         "S 6 zz\n"              // bad hex: no record
         "S 7 3720";             // cut short by a kill
  }
  for (int restart = 0; restart < 2; ++restart) {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    const std::vector<Journal::Entry> left = j.Leftover();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, 3u);
    EXPECT_EQ(left[0].kind, Journal::kMo);
    EXPECT_EQ(left[0].payload, std::string("\x00\xff\n", 3));
    EXPECT_EQ(left[1].id, 4u);
    EXPECT_EQ(left[1].kind, Journal::kOutcome);
    EXPECT_EQ(left[1].payload, "5 0 1234");
    const uint64_t id = j.Append(Journal::kSent, "x");
    EXPECT_GE(id, 7u) << "ids go on after every id seen, of records or not";
    j.Close(id);
  }
}

// The submit and the mark's rewrite go out in one write; cut anywhere (a
// power cut), the file holds what the two writes they replace could leave.
TEST(MtMarks, ASubmitAndTheMarksRewriteCutAnywhereReplayAsTwoWritesWould) {
  TempDir d;
  std::string before, after;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    relay::MtMarks marks(j);
    marks.Begin(5, 8, 1);
    std::ifstream in(d.File(), std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(marks.SegmentSent(5), 0u);
    EXPECT_EQ(j.OpenCount(), 2u) << "the submit and the rewritten mark";
  }
  {
    std::ifstream in(d.File(), std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  // What replay may find, as (submit open, mark open, mark says handled).
  struct State {
    bool sent, mark, handled;
    bool operator<(const State& o) const {
      return std::tie(sent, mark, handled) < std::tie(o.sent, o.mark, o.handled);
    }
  };
  const std::set<State> allowed = {{false, true, false}, {true, true, false}, {true, false, false}, {true, true, true}};
  for (size_t cut = before.size(); cut <= after.size(); ++cut) {
    { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << after.substr(0, cut); }
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    State st{false, false, false};
    for (const Journal::Entry& e : j.Leftover()) {
      uint32_t id = 0, fmt = 0, segments = 0;
      if (e.kind == Journal::kSent) st.sent = relay::ParseSent(e.payload, id) && id == 5;
      if (e.kind == Journal::kMark) {
        st.mark = relay::ParseMark(e.payload, id, fmt, segments) && id == 5 && fmt == 8 && segments == 1;
        st.handled = relay::MarkAllHandled(e.payload);
      }
    }
    EXPECT_TRUE(allowed.count(st)) << "cut at " << cut << ": sent " << st.sent << " mark " << st.mark << " handled "
                                   << st.handled;
  }
}

}  // namespace

namespace {

using relay::StoreQueue;

// Polls `done` until it holds or a generous deadline passes.
template <typename Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While the database is away, entries wait in arrival order and only the
// oldest is tried; once it is back they are stored in that order; an entry
// the database refuses twice while reachable is given up. Each stored
// entry's journal record is closed.
TEST(StoreQueue, WaitsInOrderWhileDownAndGivesUpOnlyWhatIsRefused) {
  TempDir d;
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  CaptureSink sink;
  relay::SetLogSink(&sink);
  {
    std::atomic<bool> up{false};
    std::mutex mu;
    std::vector<int> stored;
    std::atomic<int> tries[5] = {};
    std::atomic<int> refusedTries{0};
    StoreQueue q(j);  // after what its tries use: its drainer ends first on every way out
    q.SetRetryPause(5);
    q.Start();
    for (int i = 0; i < 5; ++i) {
      const uint64_t id = j.Append(Journal::kMo, "mo " + std::to_string(i));
      if (i == 2) {  // refused whenever tried with the database up
        q.Queue(id, [&] {
          ++tries[2];
          return up ? (++refusedTries, StoreQueue::kRefused) : StoreQueue::kDown;
        });
        continue;
      }
      q.Queue(id, [&, i] {
        ++tries[i];
        if (!up) return StoreQueue::kDown;
        std::lock_guard<std::mutex> g(mu);
        stored.push_back(i);
        return StoreQueue::kStored;
      });
    }
    // The drainer has found the database down more than once: everything still waits.
    ASSERT_TRUE(Eventually([&] { return tries[0] >= 3; }));
    EXPECT_TRUE(q.Waiting());
    EXPECT_EQ(q.WaitingCount(), 5u);
    EXPECT_EQ(j.OpenCount(), 5u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(tries[i].load(), 0) << "entry " << i << " tried before the oldest";
    up = true;
    // The journal record closes last, after the entry has left the queue.
    EXPECT_TRUE(Eventually([&] { return !q.Waiting() && j.OpenCount() == 0; }));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(refusedTries.load(), 2);
  }
  relay::SetLogSink(nullptr);
  size_t givenUp = 0;
  for (const std::string& l : sink.lines) givenUp += l.find("refused a waiting record") != std::string::npos;
  EXPECT_EQ(givenUp, 1u);
}

// A waiting entry outlives a stop: its record stays open for the next start.
TEST(StoreQueue, AStopLeavesWhatWaitsInTheJournal) {
  TempDir d;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    StoreQueue q(j);
    q.SetRetryPause(5);
    q.Start();
    q.Queue(j.Append(Journal::kOutcome, relay::OutcomePayload(3, "", 16007)), [] { return StoreQueue::kDown; });
    q.Stop();
  }
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  ASSERT_EQ(j.Leftover().size(), 1u);
  EXPECT_EQ(j.Leftover()[0].kind, Journal::kOutcome);
}

// A mark closes once stored and all its segments handled, in either order;
// handled before stored, it is written again saying so.
TEST(MtMarks, CloseWhenStoredAndHandledInEitherOrder) {
  TempDir d;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    relay::MtMarks marks(j);
    marks.Begin(1, 0, 2);
    marks.Stored(1);
    marks.SegmentHandled(1);
    EXPECT_EQ(j.OpenCount(), 1u);
    marks.SegmentHandled(1);
    EXPECT_EQ(j.OpenCount(), 0u);

    marks.Begin(2, 8, 1);
    marks.SegmentHandled(2);  // sent, the mark not yet stored (database away)
    marks.Begin(3, 0, 1);     // handed over, neither sent nor stored
    marks.Begin(4, 0, 1);
    marks.Abandon(4);  // the client did not take it
    EXPECT_EQ(marks.Count(), 2u);
  }  // killed here
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  const auto left = j.Leftover();
  ASSERT_EQ(left.size(), 2u);
  uint32_t id = 0, fmt = 0, segments = 0;
  ASSERT_TRUE(relay::ParseMark(left[0].payload, id, fmt, segments));
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(fmt, 8u);
  EXPECT_TRUE(relay::MarkAllHandled(left[0].payload)) << "sent: only its mark is stored at the restart";
  ASSERT_TRUE(relay::ParseMark(left[1].payload, id, fmt, segments));
  EXPECT_EQ(id, 3u);
  EXPECT_FALSE(relay::MarkAllHandled(left[1].payload)) << "never sent: 16008 at the restart";
}

}  // namespace
