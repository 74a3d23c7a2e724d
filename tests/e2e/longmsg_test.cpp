// Texts longer than one message, both ways. A split MT row ends once in
// SubmitLog with the result its segments earned, and no segment reaches the
// gateway twice, whatever the gateway answers or however its link ends. A
// long MO whose parts were acknowledged is stored once and whole across a
// stop or a kill of the service between its parts. Counted with plain SQL
// and the test gateway's log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "tests/e2e/Batch.h"
#include "tests/e2e/E2eFixture.h"

namespace e2e {
namespace {

// A text of `n` ASCII letters, told apart by its row.
std::string LongText(int row, size_t n) {
  std::string t = "row" + std::to_string(row) + ":";
  while (t.size() < n) t += static_cast<char>('a' + t.size() % 26);
  return t;
}

class E2eLongMessages : public E2eTest {
 protected:
  // Long rows of `length` characters, each with its own mobile number.
  std::map<long, std::string> AddLongRows(int count, size_t length, const std::string& prefix) {
    std::map<long, std::string> rows;
    for (int i = 0; i < count; ++i) {
      char mobile[32];
      std::snprintf(mobile, sizeof mobile, "%s%05d", prefix.c_str(), i);
      rows[Db().AddSubmit(mobile, LongText(i, length))] = mobile;
    }
    return rows;
  }

  // Every segment the gateway received, by mobile number and segment number,
  // with the content after the header: none may come twice, under one
  // reference or another.
  void ExpectNoSegmentTwice() {
    std::map<std::string, int> seen;
    for (const GwEvent& e : gateway_.Events("SUBMIT")) {
      const std::string content = e["content"];
      const std::string key = e.List("dests").at(0) + "/" + e["pk_number"] + "/" +
                              (e["tp_udhi"] == "1" ? content.substr(12) : content);
      ++seen[key];
    }
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << "segment " << key << " sent " << n << " times";
  }

  // Each row's outcomes in SubmitLog: SubmitID -> results.
  std::map<long, std::vector<long>> Outcomes() {
    std::map<long, std::vector<long>> out;
    for (const Row& r : Db().Rows("SELECT SubmitID, SubmitResult FROM SubmitLog ORDER BY LogID"))
      out[std::atol(r.at("SubmitID").c_str())].push_back(std::atol(r.at("SubmitResult").c_str()));
    return out;
  }
};

class E2eRefusedFirstSegment : public E2eLongMessages, public ::testing::WithParamInterface<int> {};

// The gateway refuses segment 1 of every split row and takes segment 2:
// every split row records the refusal once, the single rows their success.
TEST_P(E2eRefusedFirstSegment, EachSplitRowRecordsTheRefusalOnce) {
  UseScratchDatabase();
  GatewayProcess::Options g;
  g.version = GetParam();
  g.extraArgs = {"--segment-result", "1:13", "--no-report"};
  ASSERT_TRUE(StartGateway(g));
  ConfigureRelay(GetParam());
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto split = AddLongRows(30, 200, "13961");
  const auto singles = AddBatch(Db(), 10, "13962");
  ASSERT_TRUE(WaitSettled(Db(), gateway_));
  const auto outcomes = Outcomes();
  for (const auto& [id, mobile] : split) {
    ASSERT_TRUE(outcomes.count(id)) << "row " << id << " has no outcome";
    EXPECT_EQ(outcomes.at(id), std::vector<long>{13}) << "row " << id;
  }
  for (const auto& [id, mobile] : singles) {
    ASSERT_TRUE(outcomes.count(id)) << "row " << id << " has no outcome";
    EXPECT_EQ(outcomes.at(id), std::vector<long>{0}) << "row " << id;
  }
  EXPECT_EQ(gateway_.Count("SUBMIT"), split.size() * 2 + singles.size());
  ExpectNoSegmentTwice();
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Versions, E2eRefusedFirstSegment, ::testing::Values(48, 32),
                         [](const auto& info) { return info.param == 48 ? "Cmpp30" : "Cmpp20"; });

// The gateway stops answering with the window full and a window queued
// behind it while a three-segment row is being split (its segment waits),
// then drops the link and refuses logins until that segment has given up.
// Every row ends once in SubmitLog: the row cut short as partly sent, the
// rows that were out whole as answer lost, those that were queued whole as
// not sent; nothing is sent twice, and no segment goes out after its row ended.
TEST_F(E2eLongMessages, StalledWindowThenDroppedLinkWhileSplitting) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetNumber("MTSpeedLimit", 10);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  gateway_.Command("hold on");
  ASSERT_TRUE(gateway_.WaitCount("HOLD", 1));
  // Five rows of three segments and two of the sixth fill the window of 17,
  // the rest of the sixth and the next five rows the window queued behind it.
  const auto rows = AddLongRows(12, 400, "13963");
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", 17, kLongWait));
  gateway_.Command("refuse on");
  gateway_.Command("drop");
  ASSERT_TRUE(relay_->WaitLog("failed to be sent!", 1, kLongWait)) << "no segment waited out its wait";
  gateway_.Command("hold off");
  gateway_.Command("refuse off");
  ASSERT_TRUE(WaitSettled(Db(), gateway_, kLongWait)) << Tail(relay_->Log(), 30);

  const auto outcomes = Outcomes();
  int partly = 0;
  for (const auto& [id, mobile] : rows) {
    ASSERT_TRUE(outcomes.count(id)) << "row " << id << " has no outcome";
    ASSERT_EQ(outcomes.at(id).size(), 1u) << "row " << id;
    const long r = outcomes.at(id).front();
    EXPECT_TRUE(r == 0 || r == 16001 || r == 16007 || r == 16009) << "row " << id << ": " << r;
    partly += r == 16009;
  }
  EXPECT_GE(partly, 1) << "no row was cut short";
  EXPECT_GE(relay_->CountLog("not sent ("), 1);
  ExpectNoSegmentTwice();
  EXPECT_TRUE(StopRelayInOrder());
}

// Long MOs: the first parts of many texts acknowledged, the service stopped
// or killed, started again, and then the other parts: every text stored once
// and whole, nothing acknowledged lost.
class E2eLongMoAcrossARestart : public E2eLongMessages, public ::testing::WithParamInterface<int> {
 protected:
  void SendPart(int text, int parts, int number) {
    char src[32];
    std::snprintf(src, sizeof src, "13964%05d", text);
    const std::string header{'\x05', '\x00', '\x03', static_cast<char>(text % 250 + 1), static_cast<char>(parts),
                             static_cast<char>(number)};
    gateway_.Command(std::string("mo ") + src + " 1065888 SVC 0 " + Hex(header + Piece(text, number)) + " 1");
  }
  static std::string Piece(int text, int number) {
    return "text" + std::to_string(text) + "-part" + std::to_string(number) + ";";
  }
};

TEST_P(E2eLongMoAcrossARestart, EveryTextStoredOnceAndWhole) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  constexpr int kTexts = 40;  // the even ones of two parts, the odd ones of three
  auto parts = [](int t) { return t % 2 == 0 ? 2 : 3; };
  // Part 1 of every text, and part 3 of those of three, before the restart.
  size_t before = 0;
  for (int t = 0; t < kTexts; ++t) {
    SendPart(t, parts(t), 1);
    ++before;
    if (parts(t) == 3) {
      SendPart(t, 3, 3);
      ++before;
    }
  }
  ASSERT_TRUE(gateway_.WaitEvents(
      "DELIVER_RESP",
      [&](const std::vector<GwEvent>& es) {
        size_t acked = 0;
        for (const GwEvent& e : es) acked += e["result"] == "0";
        return acked == before;
      },
      kLongWait))
      << "not every part was acknowledged";
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog"), 0) << "a part was stored alone";
  if (GetParam() == SIGKILL) {
    relay_->Kill();
  } else {
    ASSERT_TRUE(StopRelayInOrder());
  }
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(relay_->WaitLog("long-MO parts wait for their other parts again", 1, kLongWait)) << Tail(relay_->Log(), 20);
  for (int t = 0; t < kTexts; ++t) SendPart(t, parts(t), 2);
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= kTexts; }, kLongWait))
      << Db().Scalar("SELECT COUNT(*) FROM DeliverLog") << " of " << kTexts << " texts stored";
  std::map<std::string, std::vector<Row>> stored;
  for (const Row& r : Db().Rows("SELECT Mobile, Msg, PKTotal FROM DeliverLog")) stored[r.at("Mobile")].push_back(r);
  for (int t = 0; t < kTexts; ++t) {
    char src[32];
    std::snprintf(src, sizeof src, "13964%05d", t);
    ASSERT_EQ(stored[src].size(), 1u) << "text " << t;
    std::string whole;
    for (int n = 1; n <= parts(t); ++n) whole += Piece(t, n);
    EXPECT_EQ(stored[src][0].at("Msg"), whole) << "text " << t;
    EXPECT_EQ(stored[src][0].at("PKTotal"), std::to_string(parts(t))) << "text " << t;
  }
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog"), kTexts);
  EXPECT_TRUE(StopRelayInOrder());
}

INSTANTIATE_TEST_SUITE_P(Ways, E2eLongMoAcrossARestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGKILL ? "Killed" : "Stopped"; });

// A part whose partner never comes, across a stop: stored alone, with its
// header bytes, once, and not before its wait (counted from its receipt)
// has passed.
TEST_F(E2eLongMessages, APartWhosePartnerNeverComesIsStoredAloneOnce) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->AddEnv("KESTREL_LONGMO_EXPIRY_MS=8000");
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  const auto sent = std::chrono::steady_clock::now();
  const std::string header{'\x05', '\x00', '\x03', '\x2A', '\x02', '\x01'};
  gateway_.Command("mo 13965000001 1065888 SVC 0 " + Hex(header + "half of it") + " 1");
  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", 1));
  ASSERT_TRUE(StopRelayInOrder());
  ASSERT_TRUE(Restart());
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= 1; }, kLongWait));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(8000)) << "stored before its wait";
  const std::vector<Row> rows = Db().Rows("SELECT Msg, PKTotal FROM DeliverLog");
  ASSERT_EQ(rows.size(), 1u);
  const std::string msg = rows[0].at("Msg");
  const std::string text = "half of it";
  ASSERT_GT(msg.size(), text.size()) << "the header bytes go with it";
  EXPECT_EQ(msg.substr(msg.size() - text.size()), text);
  EXPECT_EQ(msg[0], '\x05');
  EXPECT_EQ(rows[0].at("PKTotal"), "2");
  EXPECT_TRUE(StopRelayInOrder());
  EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM DeliverLog"), 1);
}

}  // namespace
}  // namespace e2e
