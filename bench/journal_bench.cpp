// The journal's record path for one MT, as the relay drives it: the mark
// before the row goes to the client, the submit before its write (with the
// mark again when the segment goes out before the mark is stored, the usual
// case), the mark's close, the outcome that replaces the submit, and the
// outcome's close once stored. CPU time is the whole process's, so the flusher's share counts.
// Run it on the disk the relay writes to: the fdatasyncs are part of the cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Usage.h"
#include "relay/journal/Journal.h"
#include "relay/journal/MtMarks.h"

namespace {

// One journal for all threads of a run, in a folder of its own.
struct Shared {
  std::string dir;
  std::unique_ptr<relay::Journal> journal;
  std::unique_ptr<relay::MtMarks> marks;
};
std::unique_ptr<Shared> g;

std::string Folder() {
  const char* base = std::getenv("JOURNAL_BENCH_DIR");
  std::string t = (std::filesystem::path(base ? base : ".") / "journal-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

void SetUp(const benchmark::State&) {
  g = std::make_unique<Shared>();
  g->dir = Folder();
  g->journal = std::make_unique<relay::Journal>();
  if (g->dir.empty() || !g->journal->Open(g->dir + "/mobrelay.journal")) std::abort();
  g->marks = std::make_unique<relay::MtMarks>(*g->journal);
}

void TearDown(const benchmark::State&) {
  g->marks.reset();
  g->journal.reset();
  std::filesystem::remove_all(g->dir);
  g.reset();
}

double ContextSwitches() { return static_cast<double>(bench::UsageNow().Switches()); }

std::atomic<uint32_t> nextSubmit{1};

// range(0): 1 when the segment goes out before the mark is stored (the mark
// is written again), 0 when the mark is stored first.
void BM_OneMt(benchmark::State& state) {
  relay::Journal& j = *g->journal;
  relay::MtMarks& marks = *g->marks;
  const bool sentFirst = state.range(0) != 0;
  const double cs0 = state.thread_index() == 0 ? ContextSwitches() : 0;
  for (auto _ : state) {
    const uint32_t id = nextSubmit.fetch_add(1);
    marks.Begin(id, 8, 1);
    if (!sentFirst) marks.Stored(id);
    const uint64_t sent = marks.SegmentSent(id);
    if (sentFirst) marks.Stored(id);
    const std::string answer = relay::OutcomePayload(id, "1216000000000123", 0);
    const uint64_t outcome = j.Replace(sent, relay::Journal::kOutcome, answer);
    j.Close(outcome);
  }
  if (state.thread_index() == 0)
    state.counters["cs/MT"] =
        benchmark::Counter((ContextSwitches() - cs0) / static_cast<double>(state.threads()),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OneMt)->Arg(0)->Arg(1)->Setup(SetUp)->Teardown(TearDown)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_OneMt)->Arg(1)->Threads(4)->Setup(SetUp)->Teardown(TearDown)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
