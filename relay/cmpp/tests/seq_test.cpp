// The process-wide Sequence_Id: its own process, so the first draw is the first.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "relay/cmpp/CCmpp.h"

TEST(CmppSequence, StartsAtOneAndIsSharedAndAtomic) {
  // The test runs in its own process, so these are the counter's first two draws: it starts at 1
  // and steps by one.
  EXPECT_EQ(relay::CCmpp::IncreaseSeqId(), 1u);
  EXPECT_EQ(relay::CCmpp::IncreaseSeqId(), 2u);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) seen[t].push_back(relay::CCmpp::IncreaseSeqId());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // Four threads drew 1000 each after the two above: 4000 distinct values running from 3 to 4002
  // mean no draw was repeated or skipped.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 4002u);
}
