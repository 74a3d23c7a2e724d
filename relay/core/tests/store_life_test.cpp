// The long-MO store's life: parts of long MOs keep arriving on pool workers
// while the client is released and started again, and while a start replaces
// the store. A worker inside the store's Add must never meet a freed store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "relay/cmpp/tests/ScriptedGateway.h"
#include "relay/core/MyCMPPClient.h"
#include "relay/core/tests/OneLinkSettings.h"

namespace relay {
namespace {

using test::ScriptedGateway;

class FakeService : public RelayContext {
 public:
  ServiceDatabase& Database() override { return db_; }
  bool MergeLongMO() const override { return true; }
  bool DeliverExpiredPartsAlone() const override { return true; }
  bool ForwardMOsOverHttp() const override { return false; }
  bool GetRouteInfo(const char*, RouteInfo*) override { return false; }
  bool MORequest(uint8_t, const uint8_t*, uint32_t, const char*, const char*, const char*, const RouteInfo&,
                 int32_t*, std::string*, std::string*) override {
    return false;
  }

 private:
  ServiceDatabase db_;
};

// Part 1 of a three-part message: it waits in the store for its siblings.
DeliverRecord FirstPart(int n) {
  DeliverRecord r{};
  std::snprintf(r.Src_terminal_Id, sizeof r.Src_terminal_Id, "1380000%04d", n % 10000);
  std::strcpy(r.Dest_Id, "1065888");
  r.TP_udhi = 1;
  r.Msg_Fmt = 8;
  const uint8_t content[] = {0x05, 0x00, 0x03, static_cast<uint8_t>(n), 0x03, 0x01, 0x56, 0xDB, 0x8F, 0xDB};
  std::memcpy(r.Msg_Content, content, sizeof content);  // 四 进: UTF-16 low bytes 0xDB
  r.Msg_Length = sizeof content;
  return r;
}

TEST(LongMoStoreLife, PartsArrivingWhileTheStoreIsDroppedAndReplaced) {
  ScriptedGateway gw{[](ScriptedGateway& g, TCPSocket& s, int i) { g.Serve(s, i, true); }};
  FakeService service;
  MyCMPPClient client(&service);
  RelaySettings s = test::OneLinkSettings(gw.Port(), 8);
  // There is no database: parts stored alone fail at once instead of holding
  // their workers (and each release waiting for them) in half-second pauses.
  client.SetAddDeliverPause(1);
  ASSERT_EQ(client.Initialise(s), 1);
  client.SetAddDeliverPause(0);  // parts posted while the pool is stopped are stored by the feeder itself

  std::atomic<bool> feeding{true};
  std::atomic<int> posted{0};
  std::thread feeder([&] {
    for (int n = 0; feeding; ++n) {
      client.PostDeliver(nullptr, FirstPart(n));  // run by the feeder while the pool is stopped
      ++posted;
      if (n % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto fed = [&](int more) {
    const int until = posted.load() + more;
    while (posted.load() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int round = 0; round < 3; ++round) {
    fed(200);
    client.Release();  // drops the store while workers may be adding to it
    fed(20);
    EXPECT_EQ(client.Initialise(s), 1);  // EXPECT: an early return would leave the feeder joinable
    fed(200);
    EXPECT_EQ(client.Initialise(s), 1);  // all up again without a release: a new store replaces the old
  }
  fed(200);
  feeding = false;
  feeder.join();
  client.Release();
  EXPECT_EQ(client.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace relay
