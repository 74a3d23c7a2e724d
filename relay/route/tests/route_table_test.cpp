/*
 * Tests the route table's lookup and ordering, and the loader's row reading and statement text,
 * with no database. RouteTable is filled with Replace, searched with GetRouteInfo and listed with
 * Snapshot. ReadRoute turns the recordset's current row into a RouteInfo, and RouteStatement gives
 * the SQL each database type runs.
 */
#include <gtest/gtest.h>

#include "platform/ado/Recordset.h"
#include "platform/ado/Variant.h"
#include "relay/route/RouteLoader.h"
#include "relay/route/RouteTable.h"

using platform::ado::Variant;

namespace {

// The ServiceCode "svc<id>" lets a lookup's result be checked against the id expected.
relay::RouteInfo Route(const char* sp, int32_t id) {
  relay::RouteInfo r;
  r.SPNumber = sp;
  r.ServiceID = id;
  r.ServiceCode = "svc" + std::to_string(id);
  return r;
}

}  // namespace

TEST(RouteTable, LongestSpNumberThatBeginsTheNumberWins) {
  relay::RouteTable table;
  // Loaded in another order than the database's: the table orders by length.
  table.Replace({Route("1065", 1), Route("", 2), Route("106512", 3), Route("2000", 4), Route("2001", 5),
                 Route("2000", 6)});
  // Each case pairs a number with the ServiceID expected to match it. "20001" gets 4, not 6,
  // because the first of two equal numbers wins. "9" and "" find nothing although route 2 has an
  // empty SPNumber, so an empty number never matches. "106 512" fails because the space breaks the
  // prefix.
  struct Case {
    const char* number;
    int32_t want;  // 0: no route
  } cases[] = {
      {"10651234", 3}, {"106512", 3}, {"1065999", 1}, {"1065", 1}, {"106", 0}, {"1066", 0},
      {"", 0},         {"9", 0},      {"20001", 4},   {"2001", 5}, {"106 512", 0},
  };
  for (const Case& c : cases) {
    // got starts with ServiceID -7 so a failed lookup can be seen to leave it untouched.
    relay::RouteInfo got = Route("untouched", -7);
    bool found = table.GetRouteInfo(c.number, got);
    EXPECT_EQ(found, c.want != 0) << c.number;
    EXPECT_EQ(got.ServiceID, c.want ? c.want : -7) << c.number;
    if (found) {
      EXPECT_EQ(got.ServiceCode, "svc" + std::to_string(c.want));
    }
  }
  std::vector<relay::RouteInfo> list = table.Snapshot();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].ServiceID, 3);
  // 106512 (6 characters) comes first, then the four-character routes 1, 4, 5 and 6 as loaded, and
  // the empty number comes last.
  EXPECT_EQ(list[1].ServiceID, 1);  // equal lengths keep their loaded order
  EXPECT_EQ(list[2].ServiceID, 4);
  EXPECT_EQ(list[3].ServiceID, 5);
  EXPECT_EQ(list[4].ServiceID, 6);
  EXPECT_EQ(list[5].ServiceID, 2);

  table.Replace({});
  relay::RouteInfo got;
  EXPECT_FALSE(table.GetRouteInfo("10651234", got));
}

TEST(RouteLoader, ReadsTheColumnsOfARow) {
  using Col = platform::ado::Recordset::Column;
  std::u16string longGbkText;
  // Together with the leading "a" this is 61 bytes in GBK, over the 50-byte limit.
  for (int i = 0; i < 30; ++i) longGbkText += u"中";  // 60 bytes in GBK
  platform::ado::Recordset rs(
      {Col{"serviceid", 4}, Col{"SERVICECODE", 12}, Col{"FeeType", 12}, Col{"FeeCode", 12}, Col{"SPNumber", 12},
       Col{"PostInterface", 12}, Col{"EnableRoute", 4}},
      {{Variant::FromI4(42), Variant::FromString(u"a" + longGbkText), Variant::Null(), Variant::FromString(u"10"),
        Variant::FromString(u"106512"), Variant::FromString(std::u16string(300, u'x')), Variant::FromI4(1)},
       {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(),
        Variant::FromI4(1)}});
  rs.MoveFirst();
  // 1 byte for "a" plus 24 two-byte characters gives 49 bytes. A 25th character would make 51, so
  // it is dropped whole.
  relay::RouteInfo r = relay::ReadRoute(rs);
  EXPECT_EQ(r.ServiceID, 42);
  // Cut to 50 bytes without splitting a double-byte character.
  EXPECT_EQ(r.ServiceCode.size(), 49u);
  EXPECT_EQ(r.ServiceCode[0], 'a');
  EXPECT_EQ(r.FeeType, "");
  EXPECT_EQ(r.FeeCode, "10");
  EXPECT_EQ(r.SPNumber, "106512");
  // 300 characters come back as 259.
  EXPECT_EQ(r.PostInterface, std::string(259, 'x'));
  rs.MoveNext();
  // A row whose columns are all NULL apart from EnableRoute reads as a default RouteInfo.
  EXPECT_EQ(relay::ReadRoute(rs), relay::RouteInfo{});

  EXPECT_EQ(relay::RouteStatement("mssql"), "SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC");
  EXPECT_EQ(relay::RouteStatement("mysql"), relay::RouteStatement("mssql"));
}
