// The four procedure calls of the relay: what they store, count, log, and
// how they come back after the database link was lost.
#include <atomic>
#include <thread>

#include "DbTestFixture.h"
#include "platform/gbk.h"

using namespace relay;
using namespace relay_db_test;

namespace {

const std::u16string kMoText = u"查询 余额";

int StoreMo(ServiceDatabase& svc, const char* mobile = "13800138000", const char* msgId = "9876543210") {
  return AddDeliver(svc, mobile, kMoText.data(), static_cast<uint32_t>(kMoText.size()), "10658888", "LNK", msgId,
                    200, "OK", "done", 7, 1, "HELP");
}

}  // namespace

TEST_F(DbLayerTest, OpenStepsGiveClientCursorsAndReconnectReplacesTheObject) {
  OpenDatabaseConnection(svc_, svc_.DBConnectionMT);
  EXPECT_EQ(svc_.DBConnectionMT->State(), platform::ado::adStateOpen);
  EXPECT_EQ(svc_.DBConnectionMT->CursorLocation(), platform::ado::adUseClient);
  auto old = svc_.DBConnectionMT;
  EXPECT_EQ(ReconnectDatabase(svc_, svc_.DBConnectionMT), 1);
  EXPECT_NE(svc_.DBConnectionMT, old);
  EXPECT_EQ(old->State(), platform::ado::adStateClosed);
  EXPECT_EQ(svc_.DBConnectionMT->State(), platform::ado::adStateOpen);

  // A refused open logs the provider's error and the COM error, result 0.
  svc_.ConnectionString = "DSN=" + kestrel_test::DbTestEnvironment().dsn + ";Uid=nobody;Pwd=nothing;";
  sink_.Take();
  EXPECT_EQ(ReconnectDatabase(svc_, svc_.DBConnectionMT), 0);
  auto lines = sink_.Take();
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：ErrorNumber:1045;ErrorDescripe:"), 1);
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE=-2147467259|MEANING=Unspecified error|SOURCE=ODBC|Description="),
            1);
  for (const auto& l : lines) EXPECT_EQ(l.text.find("nothing"), std::string::npos) << l.text;
}

TEST_F(DbLayerTest, UpdateSubmitMarksCountsAndPublishesTheQueryFlag) {
  OpenAll();
  const long id = AddSubmitRow();
  EXPECT_EQ(UpdateSubmit(svc_, static_cast<uint32_t>(id), 8, 3), 0);
  EXPECT_EQ(Scalar("SELECT SubmitState FROM Submit"), 1);
  EXPECT_EQ(Scalar("SELECT SMSCount FROM Submit"), 3);
  EXPECT_EQ(reader_.Read(kStatMTMarked), 1u);
  EXPECT_EQ(reader_.Read(kStatQueryConnection), 1u);

  // A row that does not exist: a database error with its lines and a re-open.
  sink_.Take();
  auto before = svc_.DBConnectionQuery;
  EXPECT_EQ(UpdateSubmit(svc_, 4000000, 0, 1), -1);
  auto lines = sink_.Take();
  ASSERT_EQ(CountPrefix(lines, 1, "数据库异常：ErrorNumber:1644;ErrorDescripe:"), 1);
  EXPECT_NE(lines[0].text.find("uspUpdateSubmitState: no Submit row with SubmitID 4000000"), std::string::npos);
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE=-2147217900|MEANING=IDispatch error #3092|SOURCE=ODBC|"), 1);
  EXPECT_TRUE(Has(lines, 2, "UpdateSubmit, Reconnect..."));
  EXPECT_NE(svc_.DBConnectionQuery, before);
  EXPECT_EQ(svc_.QueryConnectionFlag.load(), 1u);
  EXPECT_EQ(reader_.Read(kStatMTMarked), 1u);
}

TEST_F(DbLayerTest, DelSubmitStoresOutcomesAndWritesItsRecordFirst) {
  OpenAll();
  const long id = AddSubmitRow();
  EXPECT_EQ(DelSubmit(svc_, static_cast<uint32_t>(id), "", 16005), 1);  // not sent: empty Msg_Id
  EXPECT_EQ(DelSubmit(svc_, static_cast<uint32_t>(id), "12345678901234567890", 0), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Submit"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SubmitLog WHERE MsgId = '' AND SubmitResult = 16005"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SubmitLog WHERE MsgId = '12345678901234567890'"), 1);
  EXPECT_EQ(reader_.Read(kStatSubmitOutcomeStored), 2u);
  EXPECT_EQ(reader_.Read(kStatMTConnection), 1u);
  auto lines = sink_.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "MT应答|" + std::to_string(id) + "|" + "|16005");
  EXPECT_TRUE(Has(lines, 3, "MT应答|" + std::to_string(id) + "|12345678901234567890|0"));
}

TEST_F(DbLayerTest, AddDeliverStoresTheUtf16TextAndRecordsAfter) {
  OpenAll();
  EXPECT_EQ(StoreMo(svc_), 1);
  auto rs = Query("SELECT * FROM DeliverLog");
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(rs->Fields().Item("Msg").Value().bstrVal(), kMoText);
  EXPECT_EQ(rs->Fields().Item("SPNumber").Value().bstrVal(), u"10658888");
  EXPECT_EQ(rs->Fields().Item("ReplyBody").Value().bstrVal(), u"done");
  EXPECT_EQ(rs->Fields().Item("ServiceId").Value().lVal(), 7);
  EXPECT_EQ(reader_.Read(kStatMOStored), 1u);
  EXPECT_EQ(reader_.Read(kStatMOConnection), 1u);
  auto lines = sink_.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "上行消息|13800138000|9876543210");
  EXPECT_EQ(lines.back().level, 3);
}

TEST_F(DbLayerTest, AddStatusReportStoresGbkTextsAsUnicode) {
  OpenAll();
  const std::string gbkStat = platform::Utf8ToGbk("失败");  // 4 bytes: declared size 4
  EXPECT_EQ(AddStatusReport(svc_, "42", gbkStat.c_str(), "13800138000", "2401021530", "2401021531"), 1);
  EXPECT_EQ(Text("SELECT SubmitState FROM StatusReportLog"), u"失败");
  EXPECT_EQ(reader_.Read(kStatReportStored), 1u);
  EXPECT_EQ(reader_.Read(kStatSRConnection), 1u);
  EXPECT_TRUE(Has(sink_.Take(), 3, "状态报告|13800138000|42|失败"));
}

TEST_F(DbLayerTest, KilledConnectionIsReopenedWithTheReconnectLines) {
  OpenAll();
  Kill(svc_.DBConnectionMO);
  sink_.Take();
  // The call that meets the dead link fails and re-opens at once...
  EXPECT_EQ(StoreMo(svc_), 0);
  auto lines = sink_.Take();
  EXPECT_GE(CountPrefix(lines, 1, "数据库异常：ErrorNumber:"), 1);
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE=-2147467259|MEANING=Unspecified error|"), 1);
  EXPECT_TRUE(Has(lines, 2, "AddDeliver, Reconnect..."));
  EXPECT_TRUE(Has(lines, 3, "上行消息|13800138000|9876543210"));
  EXPECT_EQ(svc_.MOConnectionFlag.load(), 1u);
  EXPECT_EQ(reader_.Read(kStatMOConnection), 1u);
  EXPECT_EQ(reader_.Read(kStatMOStored), 0u);
  // ...so the caller's next try is stored.
  EXPECT_EQ(StoreMo(svc_), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DeliverLog"), 1);
  EXPECT_EQ(reader_.Read(kStatMOStored), 1u);

  // The same for the other three operations.
  Kill(svc_.DBConnectionSR);
  EXPECT_EQ(AddStatusReport(svc_, "1", "DELIVRD", "139", "t", "t"), 0);
  EXPECT_EQ(AddStatusReport(svc_, "1", "DELIVRD", "139", "t", "t"), 1);
  Kill(svc_.DBConnectionMT);
  EXPECT_EQ(DelSubmit(svc_, 5, "1", 0), 0);
  EXPECT_EQ(DelSubmit(svc_, 5, "1", 0), 1);
  const long id = AddSubmitRow();
  Kill(svc_.DBConnectionQuery);
  EXPECT_EQ(UpdateSubmit(svc_, static_cast<uint32_t>(id), 0, 1), -1);
  EXPECT_EQ(UpdateSubmit(svc_, static_cast<uint32_t>(id), 0, 1), 0);
  lines = sink_.Take();
  for (const char* l : {"AddStatusReport, Reconnect...", "DelSubmit, Reconnect...", "UpdateSubmit, Reconnect..."})
    EXPECT_TRUE(Has(lines, 2, l)) << l;
}

// A call kept prepared from earlier rows meets a dead link as a first call
// does: the same lines, a new connection object, the next rows stored.
TEST_F(DbLayerTest, KeptCallOnAKilledLinkFailsOverLikeAFirstCall) {
  OpenAll();
  EXPECT_EQ(DelSubmit(svc_, 1, "1", 0), 1);
  EXPECT_EQ(DelSubmit(svc_, 2, "2", 0), 1);
  const auto before = svc_.DBConnectionMT;
  Kill(svc_.DBConnectionMT);
  sink_.Take();
  EXPECT_EQ(DelSubmit(svc_, 3, "3", 0), 0);
  auto lines = sink_.Take();
  EXPECT_GE(CountPrefix(lines, 1, "数据库异常：ErrorNumber:"), 1);
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE=-2147467259|MEANING=Unspecified error|"), 1);
  EXPECT_TRUE(Has(lines, 2, "DelSubmit, Reconnect..."));
  EXPECT_NE(svc_.DBConnectionMT, before);
  for (uint32_t id = 4; id < 7; ++id) EXPECT_EQ(DelSubmit(svc_, id, "4", 0), 1);
  EXPECT_EQ(reader_.Read(kStatSubmitOutcomeStored), 5u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SubmitLog"), 5);
}

TEST_F(DbLayerTest, DatabaseDownOnlyReopensUntilItComesBack) {
  OpenAll();
  const std::string good = svc_.ConnectionString;
  // The database goes away: the link dies and no new login succeeds.
  svc_.ConnectionString = "DSN=" + kestrel_test::DbTestEnvironment().dsn + ";Uid=nobody;Pwd=x;";
  Kill(svc_.DBConnectionMO);
  sink_.Take();
  EXPECT_EQ(StoreMo(svc_), 0);
  auto lines = sink_.Take();
  EXPECT_TRUE(Has(lines, 2, "AddDeliver, Reconnect..."));
  // Errors of the failed call and of the failed re-open.
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE="), 2);
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：ErrorNumber:1045;"), 1);
  EXPECT_EQ(svc_.MOConnectionFlag.load(), 0u);
  EXPECT_EQ(reader_.Read(kStatMOConnection), 0u);

  // Further attempts only try to re-open; each still writes its record.
  EXPECT_EQ(StoreMo(svc_), 0);
  lines = sink_.Take();
  EXPECT_FALSE(Has(lines, 2, "AddDeliver, Reconnect..."));
  EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE="), 1);
  EXPECT_TRUE(Has(lines, 3, "上行消息|13800138000|9876543210"));
  EXPECT_EQ(reader_.Read(kStatMOStored), 0u);

  // Back again: the next call re-opens and stores.
  svc_.ConnectionString = good;
  EXPECT_EQ(StoreMo(svc_), 1);
  EXPECT_EQ(svc_.MOConnectionFlag.load(), 1u);
  EXPECT_EQ(reader_.Read(kStatMOConnection), 1u);
  EXPECT_EQ(reader_.Read(kStatMOStored), 1u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DeliverLog"), 1);
}

// An outcome that finds DBConnectionMT in use goes to a free lane of its own
// connection, and a lane that cannot reach the database says so, so that the
// caller keeps the outcome waiting instead of giving it up.
TEST_F(DbLayerTest, OutcomesGoToAFreeLaneWhileTheMtConnectionIsInUse) {
  OpenAll();
  const long first = AddSubmitRow(), second = AddSubmitRow();
  svc_.DelSubmitLock.Lock();  // another worker's call on DBConnectionMT
  bool reachable = false;
  int stored = -1;
  std::thread([&] { stored = DelSubmit(svc_, static_cast<uint32_t>(first), "11", 0, &reachable); }).join();
  EXPECT_EQ(stored, 1);
  EXPECT_TRUE(reachable);
  EXPECT_EQ(svc_.OutcomeLanes[0].flag.load(), 1u) << "opened on its first use";
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SubmitLog WHERE SubmitID = " + std::to_string(first)), 1);

  const std::string good = svc_.ConnectionString;
  svc_.ConnectionString = "DSN=" + kestrel_test::DbTestEnvironment().dsn + ";Uid=nobody;Pwd=x;";
  CloseOutcomeLanes(svc_);  // the lanes must open again, and cannot
  std::thread([&] { stored = DelSubmit(svc_, static_cast<uint32_t>(second), "12", 0, &reachable); }).join();
  EXPECT_EQ(stored, 0);
  EXPECT_FALSE(reachable) << "a lane that is down must not pass for a refusal";
  EXPECT_EQ(svc_.MTConnectionFlag.load(), 1u) << "the MT connection is untouched";
  svc_.DelSubmitLock.Unlock();

  svc_.ConnectionString = good;
  EXPECT_EQ(DelSubmit(svc_, static_cast<uint32_t>(second), "12", 0, &reachable), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM SubmitLog"), 2);
  EXPECT_EQ(reader_.Read(kStatSubmitOutcomeStored), 2u);
}

TEST_F(DbLayerTest, UnknownProcedureFailsAndReopensOnEveryCall) {
  OpenAll();
  svc_.SP_AddStatusReport = "uspNoSuchProcedure";
  for (int i = 0; i < 2; ++i) {
    auto before = svc_.DBConnectionSR;
    EXPECT_EQ(AddStatusReport(svc_, "1", "DELIVRD", "139", "t", "t"), 0);
    auto lines = sink_.Take();
    EXPECT_GE(CountPrefix(lines, 1, "数据库异常：ErrorNumber:1305;"), 1);  // no such procedure
    EXPECT_EQ(CountPrefix(lines, 1, "数据库异常：CODE="), 1);
    EXPECT_TRUE(Has(lines, 2, "AddStatusReport, Reconnect..."));
    EXPECT_NE(svc_.DBConnectionSR, before);
    EXPECT_EQ(svc_.SRConnectionFlag.load(), 1u);
  }
  EXPECT_EQ(reader_.Read(kStatReportStored), 0u);
}

TEST_F(DbLayerTest, NeverOpenedConnectionIsOpenedOnFirstUse) {
  // Flags start at 0: the first call opens its connection itself.
  EXPECT_EQ(StoreMo(svc_), 1);
  EXPECT_EQ(svc_.MOConnectionFlag.load(), 1u);
  ASSERT_TRUE(svc_.DBConnectionMO);
  EXPECT_EQ(svc_.DBConnectionMO->CursorLocation(), platform::ado::adUseClient);
}

TEST_F(DbLayerTest, QuietLogAndUnmappedBlockChangeNothingElse) {
  OpenAll();
  sink_.maxLevel = 2;
  EXPECT_EQ(StoreMo(svc_), 1);
  EXPECT_EQ(AddStatusReport(svc_, "1", "DELIVRD", "139", "t", "t"), 1);
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_EQ(reader_.Read(kStatMOStored), 1u);
  EXPECT_EQ(reader_.Read(kStatReportStored), 1u);

  svc_.StatusBlock = nullptr;
  EXPECT_EQ(StoreMo(svc_, "13800138000", "9876543211"), 1);  // another MO: the same one is stored once
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM DeliverLog"), 2);
  EXPECT_EQ(reader_.Read(kStatMOStored), 1u);
}

TEST_F(DbLayerTest, ParallelCallsShareTheirConnectionOneAtATime) {
  OpenAll();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t * 100 + i);
        EXPECT_EQ(StoreMo(svc_, "139", id.c_str()), 1);
        EXPECT_EQ(AddStatusReport(svc_, id.c_str(), "DELIVRD", "139", "t", "t"), 1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT MsgId) FROM DeliverLog"), kThreads * kEach);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM StatusReportLog"), kThreads * kEach);
  EXPECT_EQ(reader_.Read(kStatMOStored), static_cast<uint32_t>(kThreads * kEach));
  EXPECT_EQ(reader_.Read(kStatReportStored), static_cast<uint32_t>(kThreads * kEach));
}

// The MT thread marks rows on the query connection while the store queue's
// drainer retries a mark on it and finds it flagged down, so re-opens it:
// the holder is replaced under the lock, and no call sees it half-replaced
// or shares the link with another.
TEST_F(DbLayerTest, QueryConnectionCarriesOneUserAtATimeAcrossReopens) {
  OpenAll();
  constexpr int kRows = 40;
  std::vector<long> ids;
  for (int i = 0; i < 2 * kRows; ++i) ids.push_back(AddSubmitRow());
  std::atomic<int> failed{0};
  std::thread mtThread([&] {
    for (int i = 0; i < kRows; ++i)
      if (UpdateSubmit(svc_, static_cast<uint32_t>(ids[i]), 8, 1) != 0) ++failed;
  });
  std::thread drainer([&] {
    for (int i = kRows; i < 2 * kRows; ++i) {
      if (i % 4 == 0) {
        MyLockGuard g(svc_.QueryLock);  // as a failed call leaves it
        svc_.QueryConnectionFlag = 0;
      }
      if (UpdateSubmit(svc_, static_cast<uint32_t>(ids[i]), 8, 1) != 0) ++failed;
    }
  });
  mtThread.join();
  drainer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState <> 0"), 2 * kRows);
  EXPECT_EQ(svc_.QueryConnectionFlag.load(), 1u);
}
