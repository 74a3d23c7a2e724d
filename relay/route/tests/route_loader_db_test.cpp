// Loading the route list from a scratch copy of the provider database.
#include <gtest/gtest.h>

#include "relay/db/tests/DbTestFixture.h"
#include "relay/route/RouteLoader.h"

namespace {

class RouteLoaderTest : public relay_db_test::DbLayerTest {
 protected:
  // Inserts one Service row with FeeType '02' and FeeCode '100'. code is spliced in as SQL text,
  // so the caller passes it already quoted. An sp of "NULL" is written unquoted so the column gets
  // SQL NULL rather than the text NULL.
  void AddRoute(const std::string& sp, const std::string& post, int enabled = 1, const std::string& code = "'SC'") {
    Query("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface, EnableRoute) VALUES (" + code +
          ", '02', '100', " + (sp == "NULL" ? sp : "'" + sp + "'") + ", '" + post + "', " + std::to_string(enabled) +
          ")");
  }
  relay::RouteTable routes_;
};

}  // namespace

// Two enabled rows have numbers of different lengths, one row is disabled, and one enabled row has
// NULL SPNumber and ServiceCode. The three enabled rows are expected in the order 106512, 1065,
// then the empty number.
TEST_F(RouteLoaderTest, LoadsEnabledRoutesLongestFirstAndReplacesTheList) {
  OpenAll();
  AddRoute("1065", "http://a/short");
  AddRoute("106512", "http://a/long");
  AddRoute("1066", "http://a/disabled", 0);
  AddRoute("NULL", "http://a/nonumber", 1, "NULL");
  // Drops the lines logged during setup, so the count below sees only the loader's lines.
  sink_.Take();

  for (int load = 0; load < 2; ++load) {  // a second initialisation loads the same routes once
    ASSERT_TRUE(relay::GetAllRouteInfo(svc_, routes_, "mysql"));
    std::vector<relay::RouteInfo> list = routes_.Snapshot();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].SPNumber, "106512");
    EXPECT_EQ(list[0].PostInterface, "http://a/long");
    EXPECT_EQ(list[0].ServiceCode, "SC");
    EXPECT_EQ(list[0].FeeType, "02");
    EXPECT_EQ(list[0].FeeCode, "100");
    EXPECT_GT(list[0].ServiceID, 0);
    EXPECT_EQ(list[1].SPNumber, "1065");
    EXPECT_EQ(list[2].SPNumber, "");  // NULL columns leave their fields empty
    EXPECT_EQ(list[2].ServiceCode, "");
  }
  auto lines = sink_.Take();
  // Two loads of three rows each give six route lines at level 2.
  EXPECT_EQ(CountPrefix(lines, 2, "RouteInfo: ServiceID = "), 6);
  const std::string want = "RouteInfo: ServiceID = " + std::to_string(routes_.Snapshot()[0].ServiceID) +
                           ", ServiceCode = SC, FeeType = 02, FeeCode = 100, SPNumber = 106512, PostInterface = "
                           "http://a/long";
  EXPECT_TRUE(Has(lines, 2, want));

  relay::RouteInfo r;
  // "10651299" begins with both 1065 and 106512, and the longer one wins.
  EXPECT_TRUE(routes_.GetRouteInfo("10651299", r));
  EXPECT_EQ(r.PostInterface, "http://a/long");
  // Only the disabled row matches "1066000", and it was never loaded.
  EXPECT_FALSE(routes_.GetRouteInfo("1066000", r));  // disabled
}

TEST_F(RouteLoaderTest, NoEnabledRowLeavesAnEmptyList) {
  OpenAll();
  // The stale route shows that a successful load with no rows empties the list rather than keeping
  // it.
  routes_.Replace({relay::RouteInfo{"old", "", "", "1", "", 1}});
  AddRoute("1065", "http://a", 0);
  EXPECT_TRUE(relay::GetAllRouteInfo(svc_, routes_, "mssql"));
  EXPECT_TRUE(routes_.Snapshot().empty());
}

TEST_F(RouteLoaderTest, DownConnectionOrFailedStatementKeepsTheList) {
  routes_.Replace({relay::RouteInfo{"old", "", "", "1", "", 1}});
  EXPECT_FALSE(relay::GetAllRouteInfo(svc_, routes_, "mysql"));  // query connection flag 0
  EXPECT_EQ(routes_.Snapshot().size(), 1u);

  OpenAll();
  // Dropping the table makes the statement itself fail while the connection stays open.
  Query("DROP TABLE Service");
  sink_.Take();
  EXPECT_FALSE(relay::GetAllRouteInfo(svc_, routes_, "mysql"));
  EXPECT_EQ(routes_.Snapshot().size(), 1u);
  auto lines = sink_.Take();
  EXPECT_GE(CountPrefix(lines, 1, "数据库异常："), 1);
  EXPECT_EQ(svc_.QueryConnectionFlag.load(), 1u);  // no reconnect
}
