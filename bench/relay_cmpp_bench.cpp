// The relay codec's hot paths: encoding one CMPP_SUBMIT, decoding one
// CMPP_DELIVER and one CMPP_SUBMIT_RESP, all in memory without a socket.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/localtime.h"
#include "platform/tick.h"
#include "relay/cmpp/CmppDecoder.h"
#include "relay/cmpp/CmppEncoder.h"

namespace {

using relay::CmppLengths;

// Builds one submit with a single destination and 160 content bytes holding 0 to 159, so every
// encode run works on identical, fully filled input.
relay::SubmitRecord OneDestination160() {
  relay::SubmitRecord r{};
  r.Pk_total = r.Pk_number = 1;
  r.Registered_Delivery = 1;
  std::strcpy(r.Service_Id, "SVC0123456");
  std::strcpy(r.Fee_terminal_Id, "13900001111");
  r.Msg_Fmt = 8;
  std::strcpy(r.Msg_Src, "901234");
  std::strcpy(r.FeeType, "02");
  std::strcpy(r.FeeCode, "000010");
  std::strcpy(r.Src_Id, "10658000");
  r.DestUsr_tl = 1;
  std::strcpy(r.Dest_terminal_Id, "13800138000");
  r.Msg_Length = 160;
  for (int i = 0; i < 160; ++i) r.Msg_Content[i] = static_cast<uint8_t>(i);
  std::strcpy(r.LinkID, "LINKID-0123456789ABC");
  return r;
}

void BM_EncodeSubmit(benchmark::State& state) {
  // The argument picks the version whose field lengths the encoder uses; the two registered runs,
  // 0x30 and 0x20, compare the two layouts on the same record.
  const CmppLengths t = CmppLengths::For(static_cast<uint8_t>(state.range(0)));
  const auto rec = std::make_unique<relay::SubmitRecord>(OneDestination160());
  // The buffer is declared once and never cleared, so the timing covers only the encode; the
  // incrementing seq gives each PDU its own sequence number.
  alignas(64) uint8_t buf[relay::kBuildBufferSize];
  uint32_t seq = 1;
  for (auto _ : state) {
    size_t len = 0;
    int r = relay::EncodeSubmit(buf, sizeof buf, t, seq++, *rec, &len);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EncodeSubmit)->Arg(0x30)->Arg(0x20);

// As the sender does it: a zeroed 1024-byte buffer per PDU.
void BM_EncodeSubmitZeroedBuffer(benchmark::State& state) {
  const CmppLengths t = CmppLengths::For(0x30);
  const auto rec = std::make_unique<relay::SubmitRecord>(OneDestination160());
  uint32_t seq = 1;
  for (auto _ : state) {
    // Clearing the whole buffer inside the loop puts the zeroing cost into every iteration, so the
    // gap to BM_EncodeSubmit is what the zeroing adds.
    alignas(64) uint8_t buf[relay::kBuildBufferSize] = {0};
    size_t len = 0;
    int r = relay::EncodeSubmit(buf, sizeof buf, t, seq++, *rec, &len);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EncodeSubmitZeroedBuffer);

// A 3.0 CMPP_DELIVER body (an MO) with the given content length.
struct DeliverBody {
  // 97 fixed bytes plus room for 255 content bytes, the most the one-byte length field at offset
  // 76 can state.
  std::array<uint8_t, 97 + 255> bytes{};
  size_t length = 0;
};

// contentLength must be at most 255 to fit the array; with 140, content fills offsets 77 to 216,
// the 20-byte link id 217 to 236, and length is 237.
DeliverBody DeliverBody30(size_t contentLength) {
  DeliverBody d;
  uint8_t* b = d.bytes.data();
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(i + 1);
  std::memcpy(b + 8, "10658000", 8);
  std::memcpy(b + 29, "SVC01", 5);
  b[41] = 15;
  std::memcpy(b + 42, "13900001111", 11);
  b[75] = 0;  // an MO
  b[76] = static_cast<uint8_t>(contentLength);
  for (size_t i = 0; i < contentLength; ++i) b[77 + i] = static_cast<uint8_t>('a' + i % 26);
  std::memcpy(b + 77 + contentLength, "LINK-0123456789-ABCD", 20);
  d.length = 97 + contentLength;
  return d;
}

void BM_DecodeDeliver(benchmark::State& state) {
  const CmppLengths t = CmppLengths::For(0x30);
  const DeliverBody body = DeliverBody30(static_cast<size_t>(state.range(0)));
  // The header length counts its own 12 bytes plus the body, e.g. 12 + 237 = 249 for a 140-byte
  // MO.
  const relay::CmppHeader h{static_cast<uint32_t>(12 + body.length), relay::CMPP_DELIVER, 7};
  relay::RecvStamp stamp;
  stamp.tick = 1;
  stamp.time = platform::GetLocalTime();
  auto out = std::make_unique<relay::RecvBuffer>();
  // One output buffer, cleared once, is reused by every decode; ClobberMemory keeps the writes
  // into it from being dropped.
  std::memset(out.get(), 0, sizeof(relay::RecvBuffer));
  for (auto _ : state) {
    bool taken = false;
    int r = relay::DecodePdu(h, body.bytes.data(), body.length, t, stamp, out.get(), &taken);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeDeliver)->Arg(140)->Arg(160);

void BM_DecodeSubmitResp(benchmark::State& state) {
  const CmppLengths t = CmppLengths::For(0x30);
  const uint8_t body[12] = {0xC7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0};
  // 24 is the 12-byte header plus the 12-byte body above.
  const relay::CmppHeader h{24, relay::CMPP_SUBMIT_RESP, 9};
  relay::RecvStamp stamp;
  auto out = std::make_unique<relay::RecvBuffer>();
  for (auto _ : state) {
    bool taken = false;
    int r = relay::DecodePdu(h, body, sizeof body, t, stamp, out.get(), &taken);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeSubmitResp);

// What RecvSmgMsg adds per CMPP_DELIVER outside the decode: tick and local time.
void BM_DeliverStamp(benchmark::State& state) {
  // Times only the tick and local-time reads, so the decode benchmarks plus this give the
  // per-deliver receive cost.
  for (auto _ : state) {
    relay::RecvStamp s;
    s.tick = platform::GetTickCount();
    s.time = platform::GetLocalTime();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DeliverStamp);

}  // namespace

BENCHMARK_MAIN();
