/*
 * Checks the HTML the console builds from the service's state, from its shared-memory counters and
 * from the disk list. ReadServiceView combines the manager's Query answer with the status block
 * named block_, and BuildServiceTable turns that view into a table. Its clickable words carry
 * class=hotElement ids, which the tests compare as a set; the rows are compared as exact text. The
 * fixture gives each process its own block name and removes the block before and after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "StubServiceManager.h"
#include "console/StatusView.h"
#include "relay/status/ServiceStatusBlock.h"

using namespace console;
using console_test::StubServiceManager;
using platform::ServiceState;

namespace {

// Collects each word id following "class=hotElement id=", so a click target shown only as a plain
// SPAN is not counted.
std::set<std::string> HotIds(const std::string& html) {
  std::set<std::string> ids;
  std::regex hot("class=hotElement id=(\\w+)");
  for (std::sregex_iterator it(html.begin(), html.end(), hot), end; it != end; ++it) ids.insert((*it)[1]);
  return ids;
}

// A row with a label and an empty value cell, the form that follows the header for the
// not-installed and stopped states.
std::string Plain(const std::string& label) {
  return "<TR><TD width=20>&nbsp;</TD><TD width=70%>" + label + "</TD><TD></TD></TR>";
}

class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    block_ = "Global\\KESTREL_CONSOLE_TEST_" + std::to_string(getpid());
    platform::SharedMemory::Remove(block_);
  }
  void TearDown() override { platform::SharedMemory::Remove(block_); }
  std::string block_;
  StubServiceManager manager_;
};

}  // namespace

// Each case gives the stub's Query result and state, the header icon, the ids that should be
// clickable, and the text that must close the table right after the header row.
TEST_F(ServiceTableTest, EachStateShowsItsRowAndItsClickableWords) {
  struct Case {
    int queryResult;
    ServiceState state;
    const char* icon;
    std::set<std::string> hot;
    std::string after;  // what follows the state row
  } cases[] = {
      {1060, ServiceState::NotInstalled, "SvrDown.ico", {"cmpp_install", "cmpp_datasource"}, Plain("尚未安装.")},
      // A manager that cannot answer shows the service as not installed.
      {5, ServiceState::NotInstalled, "SvrDown.ico", {"cmpp_install", "cmpp_datasource"}, Plain("尚未安装.")},
      {0, ServiceState::Stopped, "SvrDown.ico",
       {"cmpp_start", "cmpp_deinstall", "cmpp_taillog", "cmpp_datasource"}, Plain("尚未启动.")},
      // Anything but stopped counts as running; here without its block.
      {0, ServiceState::StartPending, "Unknown.ico",
       {"cmpp_start", "cmpp_stop", "cmpp_conf", "cmpp_taillog", "cmpp_datasource"},
       "<TR><TD width=20>&nbsp;</TD><TD width=70%>Share memory of MOBRELAY not found !</TD><TD>Error code: 2</TD></TR>"},
      {0, ServiceState::Running, "Unknown.ico",
       {"cmpp_start", "cmpp_stop", "cmpp_conf", "cmpp_taillog", "cmpp_datasource"},
       "<TR><TD width=20>&nbsp;</TD><TD width=70%>Share memory of MOBRELAY not found !</TD><TD>Error code: 2</TD></TR>"},
  };
  for (const Case& c : cases) {
    manager_.queryResult = c.queryResult;
    manager_.state = c.state;
    const std::string html = BuildServiceTable(ReadServiceView(manager_, kServiceName, block_));
    SCOPED_TRACE(html);
    const std::string head = "<TABLE border=1 cols=3 width=100%><TR><TD width=20></TD><TD COLSPAN=2><B><img src=" +
                             std::string(c.icon) + "> 中国移动CMPP </B>";
    // rfind at position 0 only matches when the table starts with the header.
    EXPECT_EQ(html.rfind(head, 0), 0u);
    EXPECT_EQ(HotIds(html), c.hot);
    EXPECT_NE(html.find("</TD></TR>" + c.after + "</TABLE>"), std::string::npos);
    EXPECT_EQ(html.substr(html.size() - 8), "</TABLE>");
  }
}

// The counters come from a block this test creates under block_: the connection flags become icons
// (0 down, 1 check mark) and the counts come from the increments, e.g. three kStatResponseOK
// increments show as 3.
TEST_F(ServiceTableTest, RunningServiceShowsTheBlocksCounters) {
  relay::ServiceStatusBlock block;
  ASSERT_EQ(block.Create(block_), 0);
  block.Store(relay::kStatQueryConnection, 0);
  block.Store(relay::kStatGateway, 1);
  for (uint32_t off : {relay::kStatMOReceived, relay::kStatSubmitSent, relay::kStatSubmitSent,
                       relay::kStatResponseOK, relay::kStatResponseOK, relay::kStatResponseOK,
                       relay::kStatReportNotDelivered, relay::kStatMOStored})
    block.Increment(off);
  // Shown as the signed numbers they are formatted as.
  block.Store(relay::kStatReportDelivered, 0x80000000u);
  manager_.queryResult = 0;
  manager_.state = ServiceState::Running;

  const std::string html = BuildServiceTable(ReadServiceView(manager_, kServiceName, block_));
  // While running, cmpp_start is still written but only as a plain SPAN, so it is not a click
  // target.
  EXPECT_EQ(HotIds(html), (std::set<std::string>{"cmpp_stop", "cmpp_conf", "cmpp_taillog", "cmpp_datasource"}));
  EXPECT_NE(html.find("<img src=Checkmrk.ico> 中国移动CMPP </B> &nbsp;&nbsp;&nbsp;<SPAN id=cmpp_start>启动</SPAN>"),
            std::string::npos);
  auto row = [](const char* label, const std::string& value) {
    return std::string("<TR><TD width=20>&nbsp;</TD><TD width=70%>") + label + "</TD><TD ALIGN=RIGHT>" + value +
           "</TD></TR>";
  };
  const std::string rows = row("数据库连接", "<IMG SRC=svrdown.ico>") + row("网关连接", "<IMG SRC=checkmrk.ico>") +
                           row("Deliver消息/上行数", "1") + row("Submit消息/下发数", "2") +
                           row("成功的网关应答数", "3") + row("失败的网关应答数", "0") +
                           row("成功的状态报告数", "-2147483648") + row("失败的状态报告数", "1");
  EXPECT_NE(html.find("</TD></TR>" + rows + "</TABLE>"), std::string::npos) << html;

  // The block is read afresh each time.
  block.Store(relay::kStatQueryConnection, 1);
  const std::string again = BuildServiceTable(ReadServiceView(manager_, kServiceName, block_));
  EXPECT_NE(again.find(row("数据库连接", "<IMG SRC=checkmrk.ico>")), std::string::npos);
  // A stopped service is not looked for in the block.
  manager_.state = ServiceState::Stopped;
  // With Stopped, the view's state reads Stopped even though the block exists.
  EXPECT_EQ(ReadServiceView(manager_, kServiceName, block_).state, ServiceView::State::Stopped);
}

// The icon follows the free megabytes: 1000 and above is G, 500 to 999 is Y, and below 500 is R.
TEST(DiskTable, IconsByFreeSpaceAndEscapedNames) {
  EXPECT_STREQ(DiskIconName(1000), "TrffcG");
  EXPECT_STREQ(DiskIconName(999), "TrffcY");
  EXPECT_STREQ(DiskIconName(500), "TrffcY");
  EXPECT_STREQ(DiskIconName(499), "TrffcR");
  EXPECT_STREQ(DiskIconName(0), "TrffcR");

  // Mount names are HTML-escaped, and sizes are written as whole MB. An empty list still gives the
  // header row.
  const std::string html = BuildDiskTable({{"/", 20480, 999}, {"/media/<b>&x", 100, 1000}});
  EXPECT_EQ(html,
            "<TABLE border=1 cols=4 width=100%><TR><TH width=20></TH><TH>分区</TH><TH>容量</TH><TH>空闲空间</TH></TR>"
            "<TR><TD width=20><img src=TrffcY.ico></TD><TD ALIGN=CENTER>/</TD><TD ALIGN=CENTER>20480 MB</TD>"
            "<TD ALIGN=CENTER>999 MB</TD></TR>"
            "<TR><TD width=20><img src=TrffcG.ico></TD><TD ALIGN=CENTER>/media/&lt;b&gt;&amp;x</TD>"
            "<TD ALIGN=CENTER>100 MB</TD><TD ALIGN=CENTER>1000 MB</TD></TR></TABLE>");
  EXPECT_EQ(BuildDiskTable({}),
            "<TABLE border=1 cols=4 width=100%><TR><TH width=20></TH><TH>分区</TH><TH>容量</TH><TH>空闲空间</TH></TR>"
            "</TABLE>");
  EXPECT_EQ(HtmlEscape("a\"b'c"), "a&quot;b&#39;c");
}
