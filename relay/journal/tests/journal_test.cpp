#include "relay/journal/Crc32c.h"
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
#include <functional>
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

// A full disk (here a file-size limit): what is closed is given back when a
// write fails, so a journal whose records get stored goes on taking records;
// one whose open records fill the space refuses, once in the log, and says so
// when a write gets in again.
TEST(Journal, AFullDiskGivesBackWhatIsClosedAndRefusesOnlyWhatCannotFit) {
  TempDir d;
  CaptureSink sink;
  relay::SetLogSink(&sink);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small{8192, old.rlim_max};
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int refused = 0;
    for (int i = 0; i < 500; ++i) {  // stored at once: never refused
      const uint64_t id = j.Append(Journal::kMo, std::string(100, 'a'));
      refused += id == 0;
      j.Close(id);
    }
    const uint64_t held = j.Append(Journal::kMark, relay::MarkPayload(1, 0, 1));
    for (int i = 0; i < 500; ++i) {  // one held open throughout: compacted around it
      const uint64_t id = j.Append(Journal::kMo, std::string(100, 'b'));
      refused += id == 0;
      j.Close(id);
    }
    EXPECT_EQ(refused, 0);
    std::vector<uint64_t> open;
    for (uint64_t id; (id = j.Append(Journal::kMo, std::string(100, 'c'))) != 0;) open.push_back(id);
    EXPECT_EQ(j.State(), Journal::Health::kFailing);
    EXPECT_EQ(j.Append(Journal::kMo, std::string(100, 'd')), 0u);
    for (uint64_t id : open) j.Close(id);
    EXPECT_NE(j.Append(Journal::kMo, "e"), 0u) << "room again";
    EXPECT_EQ(j.State(), Journal::Health::kWriting);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    j.Close(held);
  }
  std::signal(SIGXFSZ, oldHandler);
  relay::SetLogSink(nullptr);
  size_t failed = 0, again = 0;
  for (const std::string& l : sink.lines) {
    failed += l.find("failed") != std::string::npos;
    again += l.find("written again") != std::string::npos;
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(again, 1u);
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

// An earlier version's file, without checksums, replays the same: closes, a
// replacement; what does not parse and a line cut short are counted, the file
// is kept aside, and nothing it lacks counts as proven.
TEST(Journal, AFileFromAnEarlierVersionReplaysUncheckedAndIsRewritten) {
  TempDir d;
  const std::string old =
      "K 1 3520382031\n"             // mark "5 8 1", closed below
      "S 2 3520\n"                   // submit "5 ", replaced below
      "D 1\n"
      "M 3 00ff0a\n"                 // bytes 00 ff 0a
      "D 2\nO 4 3520302031323334\n"  // the submit's outcome
      "X 5 00\n"                     // unknown kind
      "S 6 zz\n"                     // bad hex
      "S 7 3720";                    // cut short
  { std::ofstream(d.File(), std::ios::binary) << old; }
  for (int restart = 0; restart < 2; ++restart) {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    const Journal::Found found = j.Opened();
    EXPECT_EQ(found.unchecked, restart == 0);
    EXPECT_EQ(found.damaged, restart == 0 ? 2u : 0u);
    EXPECT_EQ(found.cut, restart == 0 ? 1u : 0u);
    EXPECT_EQ(found.Proven(), restart == 1) << "the rewritten file is this version's";
    const std::vector<Journal::Entry> left = j.Leftover();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, 3u);
    EXPECT_EQ(left[0].kind, Journal::kMo);
    EXPECT_EQ(left[0].payload, std::string("\x00\xff\n", 3));
    EXPECT_EQ(left[1].id, 4u);
    EXPECT_EQ(left[1].kind, Journal::kOutcome);
    EXPECT_EQ(left[1].payload, "5 0 1234");
    const uint64_t id = j.Append(Journal::kSent, "x");
    EXPECT_GT(id, 4u);
    j.Close(id);
    if (restart == 0) {
      std::ifstream in(found.keptAside, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old) << found.keptAside;
    }
  }
}

// Reads the whole file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of this version with open records 1..4 and 5 closed; then each way of
// damaging it: the records it still proves, its counts.
TEST(Journal, ADamagedOrCutFileIsCountedKeptAsideAndProvesNothing) {
  TempDir d;
  std::string clean;
  std::vector<uint64_t> ids;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    for (uint32_t i = 1; i <= 4; ++i) ids.push_back(j.Append(Journal::kSent, relay::SentPayload(i)));
    ids.push_back(j.Append(Journal::kMo, "closed"));
    j.Close(ids.back());
  }
  clean = Slurp(d.File());
  ASSERT_EQ(clean.compare(0, Journal::kHeader.size(), Journal::kHeader), 0);
  const size_t line2 = clean.find("S " + std::to_string(ids[1]) + " ");
  const size_t close5 = clean.find("D " + std::to_string(ids[4]) + " ");
  ASSERT_NE(line2, std::string::npos);
  ASSERT_NE(close5, std::string::npos);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::set<uint32_t> submits;  // the submit records still replayed
    size_t damaged, cut;
    bool moOpen;  // the closed MO comes back (its close was damaged)
  };
  const std::vector<Case> cases = {
      {"a payload digit changed into another hex digit",
       [&](std::string& f) { f[line2 + 5] = f[line2 + 5] == '3' ? '4' : '3'; }, {1, 3, 4}, 1, 0, false},
      {"an id digit changed", [&](std::string& f) { f[line2 + 2] = '9'; }, {1, 3, 4}, 1, 0, false},
      {"a close damaged", [&](std::string& f) { f[close5 + 2] = f[close5 + 2] == '9' ? '8' : '9'; }, {1, 2, 3, 4}, 1, 0, true},
      {"a line end lost", [&](std::string& f) { f[clean.find('\n', line2)] = 'x'; }, {1, 4}, 1, 0, false},
      {"cut in half", [&](std::string& f) { f.resize(line2 + 7); }, {1}, 0, 1, false},
      {"bytes of the header flipped", [&](std::string& f) { f[2] = 'X'; f[3] = 'Y'; }, {1, 2, 3, 4}, 1, 0, false},
      {"invalid bytes and non-hex", [&](std::string& f) { f.replace(line2 + 4, 3, "\xff\xfe\x00"); }, {1, 3, 4}, 1,
       0, false},
  };
  for (const Case& c : cases) {
    std::string f = clean;
    c.damage(f);
    { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << f; }
    Journal j;
    ASSERT_TRUE(j.Open(d.File())) << c.what;
    const Journal::Found found = j.Opened();
    EXPECT_EQ(found.damaged, c.damaged) << c.what;
    EXPECT_EQ(found.cut, c.cut) << c.what;
    EXPECT_FALSE(found.Proven()) << c.what;
    std::set<uint32_t> submits;
    bool moOpen = false;
    for (const Journal::Entry& e : j.Leftover()) {
      uint32_t id = 0;
      if (e.kind == Journal::kSent && relay::ParseSent(e.payload, id)) submits.insert(id);
      if (e.kind == Journal::kMo) moOpen = e.payload == "closed";
    }
    EXPECT_EQ(submits, c.submits) << c.what;
    EXPECT_EQ(moOpen, c.moOpen) << c.what;
    ASSERT_FALSE(found.keptAside.empty()) << c.what;
    EXPECT_EQ(Slurp(found.keptAside), f) << c.what << ": kept as it was";
    std::filesystem::remove(found.keptAside);
  }
  // The clean file proves what it lacks, and nothing is kept aside.
  { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << clean; }
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  EXPECT_TRUE(j.Opened().Proven());
  EXPECT_TRUE(j.Opened().keptAside.empty());
  EXPECT_EQ(j.Leftover().size(), 4u);
}

// A link planted at the journal's place, or a file others could have written,
// is not read and not written through.
TEST(Journal, RefusesALinkAndAFileOthersMayWrite) {
  TempDir d;
  const std::string target = d.File() + ".target";
  { std::ofstream(target) << "precious\n"; }
  std::filesystem::create_symlink(target, d.File());
  {
    Journal j;
    EXPECT_FALSE(j.Open(d.File()));
    EXPECT_TRUE(j.Refused());
    EXPECT_EQ(Slurp(target), "precious\n");
  }
  std::filesystem::remove(d.File());
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    j.Append(Journal::kMo, "mine");
  }
  for (const mode_t mode : {0620, 0602}) {
    ASSERT_EQ(::chmod(d.File().c_str(), mode), 0);
    Journal j;
    EXPECT_FALSE(j.Open(d.File())) << std::oct << mode;
    EXPECT_TRUE(j.Refused());
  }
  ASSERT_EQ(::chmod(d.File().c_str(), 0600), 0);
  if (::geteuid() == 0) {  // another owner can only be given by root
    ASSERT_EQ(::chown(d.File().c_str(), 65534, 65534), 0);
    Journal j;
    EXPECT_FALSE(j.Open(d.File()));
    EXPECT_TRUE(j.Refused());
    ASSERT_EQ(::chown(d.File().c_str(), 0, 0), 0);
  }
  // A link at the rewrite's temporary name is replaced, not followed.
  std::filesystem::create_symlink(target, d.File() + ".tmp");
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  EXPECT_FALSE(j.Refused());
  ASSERT_EQ(j.Leftover().size(), 1u);
  EXPECT_EQ(Slurp(target), "precious\n");
}

// At the limit a refused replace leaves the replaced record open, and a
// mark's refused rewrite leaves the mark open: a restart still knows both.
TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(relay::Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(relay::Crc32c(""), 0u);
  // Longer than the 8-byte steps, and carried on across pieces.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(relay::Crc32c(text), 0x22620404u);
  EXPECT_EQ(relay::Crc32c(text.substr(13), relay::Crc32c(text.substr(0, 13))), 0x22620404u);
}

// Past the size at which a close rewrites the file, with several records open:
// the close that rewrites it keeps every other open record.
TEST(Journal, ACloseThatCompactsKeepsTheOtherOpenRecords) {
  TempDir d;
  std::vector<uint64_t> held;
  uint64_t filler = 0;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File()));
    for (int i = 0; i < 5; ++i) held.push_back(j.Append(Journal::kMo, "held " + std::to_string(i)));
    // One large record replaced again and again: the file grows, little is open.
    const std::string big(64 << 10, 'f');
    filler = j.Append(Journal::kOutcome, big);
    while (j.SizeBytes() <= Journal::kCompactBytes) filler = j.Replace(filler, Journal::kOutcome, big);
    ASSERT_NE(filler, 0u);
    j.Close(held[2]);
    EXPECT_LT(j.SizeBytes(), Journal::kCompactBytes / 4) << "the close did not rewrite the file";
    EXPECT_EQ(j.OpenCount(), 5u);
    j.Close(held[4]);  // and the rewritten file takes closes as before
  }
  Journal j;
  ASSERT_TRUE(j.Open(d.File()));
  std::vector<uint64_t> left;
  for (const Journal::Entry& e : j.Leftover()) left.push_back(e.id);
  EXPECT_EQ(left, (std::vector<uint64_t>{held[0], held[1], held[3], filler}));
  EXPECT_EQ(j.Leftover()[2].payload, "held 3");
}

// Whether a file proves that a record missing from it was never written
// depends on how its run ended: a clean end, or a kill in this same boot,
// loses nothing; after a run that ended otherwise and a new boot (a power
// cut), a file cut at a line end looks whole yet may lack its last records.
TEST(Journal, OnlyACleanEndOrTheSameBootProvesWhatTheFileLacks) {
  TempDir d;
  std::string written;  // as a run leaves it before its end
  size_t sentAt = 0;
  {
    Journal j;
    j.SetBootId("boot-1");
    ASSERT_TRUE(j.Open(d.File()));
    j.Append(Journal::kMark, relay::MarkPayload(7, 8, 1));
    written = Slurp(d.File());
    sentAt = written.size();
    j.Append(Journal::kSent, relay::SentPayload(7));
    written = Slurp(d.File());
  }
  const std::string ended = Slurp(d.File());
  ASSERT_EQ(ended.compare(0, written.size(), written), 0);
  ASSERT_GT(ended.size(), written.size()) << "a clean end is written";
  struct Case {
    const char* what;
    std::string file;
    const char* boot;  // of the start that reads it
    bool proven;
  } cases[] = {
      {"a clean end, read after a new boot", ended, "boot-2", true},
      {"a kill, read in the same boot", written, "boot-1", true},
      {"a power cut: the submit line lost at a line end", written.substr(0, sentAt), "boot-2", false},
      {"a power cut that lost nothing", written, "boot-2", false},
  };
  for (const Case& c : cases) {
    { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << c.file; }
    Journal j;
    j.SetBootId(c.boot);
    ASSERT_TRUE(j.Open(d.File())) << c.what;
    const Journal::Found found = j.Opened();
    EXPECT_TRUE(found.Intact()) << c.what << ": every line there is whole";
    EXPECT_EQ(found.Proven(), c.proven) << c.what;
    EXPECT_TRUE(found.keptAside.empty()) << c.what;
  }
  // The file a start rewrites is of that start's boot: a kill after it
  // proves again, a power cut does not.
  { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << written; }
  std::string rewritten;
  {
    Journal j;
    j.SetBootId("boot-3");
    ASSERT_TRUE(j.Open(d.File()));
    rewritten = Slurp(d.File());  // before its end, as a kill leaves it
  }
  for (const auto& [boot, proven] : {std::pair{"boot-3", true}, std::pair{"boot-4", false}}) {
    { std::ofstream(d.File(), std::ios::binary | std::ios::trunc) << rewritten; }
    Journal j;
    j.SetBootId(boot);
    ASSERT_TRUE(j.Open(d.File()));
    EXPECT_EQ(j.Opened().Proven(), proven) << boot;
    EXPECT_EQ(j.Leftover().size(), 2u) << boot;
  }
}

TEST(Journal, ARefusedReplaceAtTheLimitLeavesTheRecordOpen) {
  TempDir d;
  uint64_t sent = 0;
  {
    Journal j;
    ASSERT_TRUE(j.Open(d.File(), 1024));
    relay::MtMarks marks(j);
    ASSERT_TRUE(marks.Begin(9, 8, 2));
    sent = marks.SegmentSent(9);
    ASSERT_NE(sent, 0u);
    while (j.Append(Journal::kMo, "") != 0) {  // the shortest line: what is left fits no other
    }
    EXPECT_EQ(j.State(), Journal::Health::kFull);
    EXPECT_EQ(j.Replace(sent, Journal::kOutcome, relay::OutcomePayload(9, "0123456789", 0)), 0u);
    EXPECT_EQ(marks.SegmentSent(9), 0u) << "full";
    EXPECT_FALSE(marks.Begin(10, 8, 1)) << "a row the journal cannot take is not handed over";
  }
  Journal j;
  ASSERT_TRUE(j.Open(d.File(), 1024));
  bool sentOpen = false, markOpen = false;
  for (const Journal::Entry& e : j.Leftover()) {
    uint32_t id = 0, fmt = 0, segments = 0;
    sentOpen |= e.id == sent;
    if (e.kind == Journal::kMark && relay::ParseMark(e.payload, id, fmt, segments)) {
      EXPECT_EQ(id, 9u);
      markOpen = true;
    }
  }
  EXPECT_TRUE(sentOpen);
  EXPECT_TRUE(markOpen);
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
// oldest is tried; once it is back they are stored in that order. One it
// refuses while reachable is not given up: it is tried again (the line
// names the database's error) until the refusal ends, and the ones behind
// it wait for it. Each stored entry's journal record is closed.
TEST(StoreQueue, WaitsInOrderWhileDownOrRefusedAndGivesNothingUp) {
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
    std::atomic<int> refusals{0};
    StoreQueue q(j);  // after what its tries use: its drainer ends first on every way out
    q.SetRetryPause(1);
    q.Start();
    for (int i = 0; i < 5; ++i) {
      const uint64_t id = j.Append(Journal::kMo, "mo " + std::to_string(i));
      q.Queue(id, [&, i]() -> StoreQueue::Tried {
        ++tries[i];
        if (!up) return StoreQueue::kDown;
        // Entry 2: refused four times with the database up, then taken.
        if (i == 2 && refusals < 4) {
          ++refusals;
          return {StoreQueue::kRefused, "1205 Lock wait timeout exceeded"};
        }
        std::lock_guard<std::mutex> g(mu);
        stored.push_back(i);
        return StoreQueue::kStored;
      });
    }
    // The drainer has found the database down more than once: everything still waits.
    ASSERT_TRUE(Eventually([&] { return tries[0] >= 3; }));
    EXPECT_EQ(q.WaitingCount(), 5u);
    EXPECT_EQ(j.OpenCount(), 5u);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(tries[i].load(), 0) << "entry " << i << " tried before the oldest";
    up = true;
    // The journal record closes last, after the entry has left the queue.
    EXPECT_TRUE(Eventually([&] { return !q.Waiting() && j.OpenCount() == 0; }));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(stored, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(refusals.load(), 4);
    EXPECT_EQ(tries[3].load(), 1) << "tried only once the refused one was stored";
    EXPECT_EQ(q.SetAsideCount(), 0u);
  }
  relay::SetLogSink(nullptr);
  size_t refusedLines = 0, againLines = 0;
  for (const std::string& l : sink.lines) {
    if (l.find("refuses a waiting record: 1205 Lock wait timeout exceeded") != std::string::npos) ++refusedLines;
    againLines += l.find("takes the waiting records again after 4 refusals") != std::string::npos;
  }
  EXPECT_EQ(refusedLines, 1u) << "one line when the refusals begin (the next one a minute later)";
  EXPECT_EQ(againLines, 1u);
}

// A refusal that never ends: past the bound the entry is set aside in the
// set-aside file, its journal record closed, and what follows it is stored;
// the row of a mark set aside stays held from the poll. Read back at the
// next start, it is stored once the database takes it, and leaves the file.
TEST(StoreQueue, WhatIsRefusedPastTheBoundIsSetAsideAndReplayedLater) {
  TempDir d;
  const std::string asidePath = d.File() + ".setaside";
  CaptureSink sink;
  relay::SetLogSink(&sink);
  {
    Journal j, aside;
    ASSERT_TRUE(j.Open(d.File()));
    ASSERT_TRUE(aside.Open(asidePath));
    std::atomic<int> storedAfter{0};
    StoreQueue q(j);
    q.SetAsideIn(&aside, asidePath);
    q.SetRetryPause(1);
    q.SetAsideAfter(1);  // the bound: 1 ms of refusals
    StoreQueue::Entry refused;
    refused.journalId = j.Append(Journal::kMark, relay::MarkPayload(77, 0, 1));
    refused.attempt = [] { return StoreQueue::Tried(StoreQueue::kRefused, "1370 execute command denied"); };
    refused.aside = "the call's bytes";
    refused.what = "mark";
    refused.heldRow = 77;
    q.Queue(std::move(refused));
    q.Queue(j.Append(Journal::kMo, "after"), [&] {
      ++storedAfter;
      return StoreQueue::kStored;
    });
    EXPECT_TRUE(q.HoldsRow(77));
    q.Start();
    // A stored entry's record closes after it has left the queue.
    ASSERT_TRUE(Eventually([&] { return !q.Waiting() && j.OpenCount() == 0; }));
    EXPECT_EQ(storedAfter.load(), 1);
    EXPECT_EQ(q.SetAsideCount(), 1u);
    EXPECT_TRUE(q.HoldsRow(77)) << "set aside, the row's mark is still not stored";
    EXPECT_FALSE(q.HoldsRow(78));
  }
  {
    Journal j, aside;
    ASSERT_TRUE(j.Open(d.File()));
    ASSERT_TRUE(aside.Open(asidePath));
    ASSERT_EQ(aside.Leftover().size(), 1u);
    const Journal::Entry e = aside.Leftover()[0];
    EXPECT_EQ(e.kind, Journal::kSetAside);
    EXPECT_EQ(e.payload, "the call's bytes");
    std::atomic<int> stored{0};
    StoreQueue q(j);
    q.SetAsideIn(&aside, asidePath);
    q.SetRetryPause(1);
    StoreQueue::Entry replay;
    replay.attempt = [&] {
      ++stored;
      return StoreQueue::kStored;
    };
    replay.aside = e.payload;
    replay.asideId = e.id;
    q.Start();
    q.Queue(std::move(replay));
    ASSERT_TRUE(Eventually([&] { return !q.Waiting() && aside.OpenCount() == 0; }));
    EXPECT_EQ(stored.load(), 1);
  }
  relay::SetLogSink(nullptr);
  size_t setAsideLines = 0;
  for (const std::string& l : sink.lines)
    setAsideLines += l.find("a mark the database refuses is set aside in " + asidePath +
                            " (1 set aside): 1370 execute command denied") != std::string::npos;
  EXPECT_EQ(setAsideLines, 1u);
  Journal aside;
  ASSERT_TRUE(aside.Open(asidePath));
  EXPECT_TRUE(aside.Leftover().empty()) << "stored, it left the file";
}

// A re-initialisation queues again what this process set aside: taken now,
// it is stored once, leaves the file and no longer holds its row.
TEST(StoreQueue, WhatWasSetAsideIsQueuedAgainOnRequest) {
  TempDir d;
  CaptureSink sink;
  relay::SetLogSink(&sink);
  {
    Journal j, aside;
    ASSERT_TRUE(j.Open(d.File()));
    ASSERT_TRUE(aside.Open(d.File() + ".setaside"));
    std::atomic<bool> takes{false};
    std::atomic<int> stored{0};
    StoreQueue q(j);
    q.SetAsideIn(&aside, d.File() + ".setaside");
    q.SetRetryPause(1);
    q.SetAsideAfter(1);
    EXPECT_EQ(q.RequeueSetAside(), 0u);
    StoreQueue::Entry e;
    e.journalId = j.Append(Journal::kMark, relay::MarkPayload(5, 0, 1));
    e.attempt = [&]() -> StoreQueue::Tried {
      if (!takes) return {StoreQueue::kRefused, "1370 execute command denied"};
      ++stored;
      return StoreQueue::kStored;
    };
    e.aside = "call";
    e.what = "mark";
    e.heldRow = 5;
    q.Queue(std::move(e));
    q.Start();
    ASSERT_TRUE(Eventually([&] { return !q.Waiting() && q.SetAsideCount() == 1; }));
    EXPECT_TRUE(q.HoldsRow(5));
    takes = true;
    EXPECT_EQ(q.RequeueSetAside(), 1u);
    ASSERT_TRUE(Eventually([&] { return !q.Waiting() && q.SetAsideCount() == 0; }));
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(j.OpenCount(), 0u);
    EXPECT_FALSE(q.HoldsRow(5));
    EXPECT_EQ(q.RequeueSetAside(), 0u) << "stored, it is not queued again";
  }
  relay::SetLogSink(nullptr);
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
