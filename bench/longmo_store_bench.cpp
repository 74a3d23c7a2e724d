// The long-MO store under parts that never complete: the cost of storing one
// more part with the store already holding N (at its bound, where the oldest
// is handed on each time), and the bytes its part records take at N parts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "relay/log/Log.h"
#include "relay/merge/LongSMSLog.h"

namespace {

struct NullSink : relay::ILongMOSink {
  void ProcessMO(const relay::DeliverRecord&, int, std::span<const uint64_t>) override {}
};

struct Bound : relay::ILongMOOptions {
  uint32_t parts;
  explicit Bound(uint32_t n) : parts(n) {}
  bool DeliverExpiredPartsAlone() const override { return true; }
  uint32_t LongMOMaxParts() const override { return parts; }
};

struct Quiet : relay::ILogSink {
  bool Enabled(int) const override { return false; }
  void Write(int, std::string_view, std::string_view) override {}
};

// Part 1 of 2 of message i (16-bit reference) from one of 1000 senders.
void FirstPart(relay::DeliverRecord& r, uint32_t i) {
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.Src_terminal_Id, sizeof r.Src_terminal_Id, "1390000%04u", i % 1000);
  const uint8_t header[] = {6, 8, 4, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 2, 1};
  std::memcpy(r.Msg_Content, header, sizeof header);
  std::memset(r.Msg_Content + sizeof header, 'x', 140);
  r.Msg_Length = sizeof header + 140;
  r.TP_udhi = 1;
}

void BM_StoreOnePartAtBound(benchmark::State& state) {
  static Quiet quiet;
  relay::SetLogSink(&quiet);
  const auto n = static_cast<uint32_t>(state.range(0));
  NullSink sink;
  Bound bound(n);
  relay::CLongSMSLog store(&sink, &bound);
  auto r = std::make_unique<relay::DeliverRecord>();
  uint32_t i = 0;
  for (; i < n; ++i) {
    FirstPart(*r, i);
    store.Add(*r);
  }
  state.counters["parts_MB"] = static_cast<double>(n) * sizeof(relay::LongSMSPart) / (1024.0 * 1024.0);
  for (auto _ : state) {
    FirstPart(*r, i++);
    store.Add(*r);  // stored; the oldest part goes on alone
  }
  relay::SetLogSink(nullptr);
}
BENCHMARK(BM_StoreOnePartAtBound)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
