/*
 * Turns one query of the service manager into a ServiceView, adding one read of the relay's status
 * block when the service is neither missing nor stopped. It then renders that view and the
 * fixed-disk list as HTML tables for the page. Each service state has its own fixed header row.
 * The SPAN ids in it match the ids ServiceActions dispatches on, and only those with class
 * hotElement react to clicks. The disk table's icon follows each disk's free space.
 */
#include "console/StatusView.h"

#include "relay/status/ServiceStatusBlock.h"

namespace console {
namespace {

// Not installed: only install and data sources are clickable.
constexpr const char* kNotInstalledRow =
    "<TR><TD width=20></TD><TD COLSPAN=2><B><img src=SvrDown.ico> 中国移动CMPP </B> &nbsp;&nbsp;&nbsp;<U><SPAN "
    "class=hotElement id=cmpp_install>安装</SPAN></U> &nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement "
    "id=cmpp_datasource>数据源</SPAN></U></TD></TR>";
// Stopped: start, uninstall, log and data sources are clickable; stop and configure carry no class
// and stay inert.
constexpr const char* kStoppedRow =
    "<TR><TD width=20></TD><TD COLSPAN=2><B><img src=SvrDown.ico> 中国移动CMPP </B> &nbsp;&nbsp;&nbsp;<U><SPAN "
    "class=hotElement id=cmpp_start>启动</SPAN></U>&nbsp;&nbsp;&nbsp;<SPAN id=cmpp_stop>停止</SPAN>&nbsp;&nbsp;&nbsp;"
    "<SPAN id=cmpp_conf>配置</SPAN> &nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_deinstall>卸载</SPAN></U>"
    "&nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_taillog>日志</SPAN></U> &nbsp;&nbsp;&nbsp;<U><SPAN "
    "class=hotElement id=cmpp_datasource>数据源</SPAN></U></TD></TR>";
// Block missing though the service is not stopped: start keeps class hotElement without the
// underline, so it still reacts; uninstall is not offered.
constexpr const char* kNoBlockRow =
    "<TR><TD width=20></TD><TD COLSPAN=2><B><img src=Unknown.ico> 中国移动CMPP </B> &nbsp;&nbsp;&nbsp;<SPAN "
    "class=hotElement id=cmpp_start>启动</SPAN>&nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_stop>停止</SPAN>"
    "</U>&nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_conf>配置</SPAN></U>&nbsp;&nbsp;&nbsp;<U><SPAN "
    "class=hotElement id=cmpp_taillog>日志</SPAN></U> &nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement "
    "id=cmpp_datasource>数据源</SPAN></U></TD></TR>";
// Running: start carries no class; stop, configure, log and data sources are clickable.
constexpr const char* kRunningRow =
    "<TR><TD width=20></TD><TD COLSPAN=2><B><img src=Checkmrk.ico> 中国移动CMPP </B> &nbsp;&nbsp;&nbsp;<SPAN "
    "id=cmpp_start>启动</SPAN>&nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_stop>停止</SPAN></U>"
    "&nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement id=cmpp_conf>配置</SPAN></U>&nbsp;&nbsp;&nbsp;<U><SPAN "
    "class=hotElement id=cmpp_taillog>日志</SPAN></U> &nbsp;&nbsp;&nbsp;<U><SPAN class=hotElement "
    "id=cmpp_datasource>数据源</SPAN></U></TD></TR>";

std::string PlainRow(std::string_view label) {
  return "<TR><TD width=20>&nbsp;</TD><TD width=70%>" + std::string(label) + "</TD><TD></TD></TR>";
}

std::string CounterRow(std::string_view label, const std::string& value) {
  return "<TR><TD width=20>&nbsp;</TD><TD width=70%>" + std::string(label) + "</TD><TD ALIGN=RIGHT>" + value +
         "</TD></TR>";
}

// The counters are shown as the signed 32-bit numbers they are formatted as.
std::string Signed(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }

// Any nonzero word counts as connected and shows the checkmark icon.
const char* FlagIcon(uint32_t flag) { return flag != 0 ? "<IMG SRC=checkmrk.ico>" : "<IMG SRC=svrdown.ico>"; }

}  // namespace

ServiceView ReadServiceView(platform::ServiceManager& manager, const std::string& serviceName,
                            std::string_view blockName) {
  ServiceView view;
  platform::ServiceStatus status;
  // A failed query is shown the same as a service that is not installed.
  if (manager.Query(serviceName, status) != platform::service_error::kSuccess ||
      status.state == platform::ServiceState::NotInstalled) {
    view.state = ServiceView::State::NotInstalled;
    return view;
  }
  // Any other state goes on to read the status block.
  if (status.state == platform::ServiceState::Stopped) {
    view.state = ServiceView::State::Stopped;
    return view;
  }
  relay::StatusBlockReader block;
  // A nonzero result is the open's error code, kept for the NoBlock row.
  if (int rc = block.Open(blockName)) {
    view.state = ServiceView::State::NoBlock;
    view.blockError = rc;
    return view;
  }
  view.state = ServiceView::State::Running;
  view.database = block.Read(relay::kStatQueryConnection);
  view.gateway = block.Read(relay::kStatGateway);
  view.moReceived = block.Read(relay::kStatMOReceived);
  view.submitSent = block.Read(relay::kStatSubmitSent);
  view.responseOK = block.Read(relay::kStatResponseOK);
  view.responseFailed = block.Read(relay::kStatResponseFailed);
  view.reportDelivered = block.Read(relay::kStatReportDelivered);
  view.reportNotDelivered = block.Read(relay::kStatReportNotDelivered);
  // The counters are copied before closing, so the block is held only for the length of one
  // refresh.
  block.Close();
  return view;
}

std::string BuildServiceTable(const ServiceView& view) {
  std::string text = "<TABLE border=1 cols=3 width=100%>";
  switch (view.state) {
    case ServiceView::State::NotInstalled:
      text += kNotInstalledRow;
      text += PlainRow("尚未安装.");
      break;
    case ServiceView::State::Stopped:
      text += kStoppedRow;
      text += PlainRow("尚未启动.");
      break;
    case ServiceView::State::NoBlock:
      text += kNoBlockRow;
      text += "<TR><TD width=20>&nbsp;</TD><TD width=70%>Share memory of MOBRELAY not found !</TD><TD>Error code: " +
              std::to_string(view.blockError) + "</TD></TR>";
      break;
    case ServiceView::State::Running:
      text += kRunningRow;
      text += CounterRow("数据库连接", FlagIcon(view.database));
      text += CounterRow("网关连接", FlagIcon(view.gateway));
      // Signed turns a counter past 2147483647 negative; e.g. 4294967295 shows as -1.
      text += CounterRow("Deliver消息/上行数", Signed(view.moReceived));
      text += CounterRow("Submit消息/下发数", Signed(view.submitSent));
      text += CounterRow("成功的网关应答数", Signed(view.responseOK));
      text += CounterRow("失败的网关应答数", Signed(view.responseFailed));
      text += CounterRow("成功的状态报告数", Signed(view.reportDelivered));
      text += CounterRow("失败的状态报告数", Signed(view.reportNotDelivered));
      break;
  }
  return text + "</TABLE>";
}

const char* DiskIconName(uint64_t freeMB) {
  // E.g. 1000 MB free gives TrffcG, 999 gives TrffcY and 499 gives TrffcR.
  if (freeMB >= 1000) return "TrffcG";
  if (freeMB >= 500) return "TrffcY";
  return "TrffcR";
}

std::string BuildDiskTable(const std::vector<FixedDisk>& disks) {
  std::string text =
      "<TABLE border=1 cols=4 width=100%><TR><TH width=20></TH><TH>分区</TH><TH>容量</TH><TH>空闲空间</TH></TR>";
  for (const FixedDisk& d : disks) {
    // The mount point is escaped because it comes from /proc/mounts and may hold any characters,
    // blanks among them; an empty list leaves only the header row.
    text += "<TR><TD width=20><img src=" + std::string(DiskIconName(d.freeMB)) + ".ico></TD><TD ALIGN=CENTER>" +
            HtmlEscape(d.root) + "</TD><TD ALIGN=CENTER>" + std::to_string(static_cast<int64_t>(d.totalMB)) +
            " MB</TD><TD ALIGN=CENTER>" + std::to_string(static_cast<int64_t>(d.freeMB)) + " MB</TD></TR>";
  }
  return text + "</TABLE>";
}

}  // namespace console
