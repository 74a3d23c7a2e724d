// libFuzzer target: the long-MO store fed random parts of both header forms
// from a few senders, with expiry passes in between. The store never holds
// more than its bound, never hands on more bytes than a record carries, and
// every part's journal record comes back exactly once (with a message, as a
// dropped copy, or still waiting at the end).
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "relay/log/Log.h"
#include "relay/merge/LongSMSLog.h"

namespace {

struct Sink : relay::ILongMOSink {
  void ProcessMO(const relay::DeliverRecord& r, int, std::span<const uint64_t> ids) override {
    if (r.Msg_Length > relay::CLongSMSLog::kMaxJoined) __builtin_trap();
    for (uint64_t id : ids) Back(id);
  }
  void PartDropped(uint64_t id) override { Back(id); }
  void Back(uint64_t id) {
    if (id == 0 || id >= back.size() || back[id]) __builtin_trap();
    back[id] = true;
  }
  std::vector<bool> back{false};  // by journal id; 0 is none
};

// The store's lines would only slow the run down.
struct Quiet : relay::ILogSink {
  bool Enabled(int) const override { return false; }
  void Write(int, std::string_view, std::string_view) override {}
};

struct Options : relay::ILongMOOptions {
  bool DeliverExpiredPartsAlone() const override { return true; }
  uint32_t LongMOMaxParts() const override { return 40; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  relay::SetLogSink(&quiet);
  Sink sink;
  Options options;
  uint32_t now = 1000;
  relay::CLongSMSLog store(&sink, &options);
  store.SetClock([&] { return now; });
  auto record = std::make_unique<relay::DeliverRecord>();
  uint64_t nextId = 1;
  // Each part: control byte (sender, form, expire pass), reference, count,
  // number, text length; then the text.
  size_t at = 0;
  while (at + 5 <= size) {
    const uint8_t control = data[at], ref = data[at + 1], count = data[at + 2], number = data[at + 3];
    size_t textLength = data[at + 4] % 160;
    at += 5;
    if (textLength > size - at) textLength = size - at;
    std::memset(record.get(), 0, sizeof *record);
    const char* senders[] = {"13900000001", "13900000002", "1390000000A", "1390000000a"};
    std::strcpy(record->Src_terminal_Id, senders[control & 0x03]);
    record->TP_udhi = 1;
    record->RecvTick = now;
    uint8_t* c = record->Msg_Content;
    size_t header;
    if (control & 0x04) {
      const uint8_t h[] = {6, 8, 4, static_cast<uint8_t>(control >> 5), ref, count, number};
      std::memcpy(c, h, sizeof h);
      header = sizeof h;
    } else {
      const uint8_t h[] = {5, 0, 3, ref, count, number};
      std::memcpy(c, h, sizeof h);
      header = sizeof h;
    }
    const size_t kept = std::min(textLength, static_cast<size_t>(relay::kKeptMoContent) - header);
    std::memcpy(c + header, data + at, kept);
    // A declared length past what the record keeps, now and then.
    record->Msg_Length = static_cast<uint32_t>(header + ((control & 0x08) ? textLength + 100 : kept));
    at += textLength;
    sink.back.push_back(false);
    store.Add(*record, nextId++);
    if (store.StoredParts() > 40) __builtin_trap();
    if (control & 0x10) {
      now += 300000;
      store.expire();
    }
  }
  for (const relay::CLongSMSLog::Waiting& w : store.TakeParts()) sink.Back(w.journalId);
  for (uint64_t id = 1; id < nextId; ++id)
    if (!sink.back[id]) __builtin_trap();
  return 0;
}
