/*
 * Drives the console window. The constructor maps the page's click and hover events and calls
 * OnInitDialog, which loads the page and starts a one-second timer. Each tick reads /proc/meminfo
 * into memStat_, writes the memory figures into the page and rebuilds the service and disk tables.
 * A finished page load also rebuilds the tables at once. Clicks on elements of class hotElement go
 * to ServiceActions by element id, and closing the window stops the timer.
 */
#include "console/GatewayConsoleDlg.h"

#include <QAction>
#include <QWebEngineView>

#include "console/AboutDlg.h"
#include "console/FixedDisks.h"
#include "console/StatusView.h"
#include "platform/gui/AboutEntry.h"
#include "platform/gui/DialogLayout.h"

// Resources of a static library are registered by hand.
static void InitConsoleResources() { Q_INIT_RESOURCE(console); }

namespace console {

using platform::htmldialog::HtmlElement;
using platform::htmldialog::HtmlEvent;

CGatewayConsoleDlg::CGatewayConsoleDlg(platform::ServiceManager& manager, Desktop& desktop, QWidget* parent,
                                       std::string blockName)
    : HtmlDialog(":/console/GatewayConsole.html", parent),
      manager_(manager),
      blockName_(std::move(blockName)),
      actions_(manager, desktop, this) {
  InitConsoleResources();
  setWindowTitle("VANTO Console - Kestrel");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  const QFont font("MS Shell Dlg", 9);
  setFont(font);
  // Resizable: the template gives the first size only.
  resize(platform::gui::DialogRect(platform::gui::DialogBaseUnits(font), 0, 0, 431, 302).size());

  // The event map, in this order.
  MapEventById(HtmlEvent::Click, "ButtonOK", [this](const HtmlElement& e) { OnButtonOK(e); });
  MapEventById(HtmlEvent::Click, "ButtonCancel", [this](const HtmlElement& e) { OnButtonCancel(e); });
  // Hover and click are mapped by class, not id, so a span of the service table without class
  // hotElement neither highlights nor reacts to clicks.
  MapEventByClass(HtmlEvent::MouseOver, "hotElement", [this](const HtmlElement& e) { OnHotElementMouseOver(e); });
  MapEventByClass(HtmlEvent::MouseOut, "hotElement", [this](const HtmlElement& e) { OnHotElementMouseOut(e); });
  MapEventByClass(HtmlEvent::Click, "hotElement", [this](const HtmlElement& e) { OnHotElementClick(e); });

  OnInitDialog();
}

CGatewayConsoleDlg::~CGatewayConsoleDlg() { timer_.stop(); }

void CGatewayConsoleDlg::OnInitDialog() {
  LoadPage();
  // The system menu's about entry: the page's context menu and F1.
  const QString about = QString::fromUtf8("关于 GatewayConsole(&A)...");
  if (!about.isEmpty()) platform::gui::AddAboutEntry(View(), about, [this] { OnSysCommand(kAboutCommand); });
  icon_ = QIcon(":/console/gatewayconsole.ico");
  setWindowIcon(icon_);
  timer_.setInterval(kRefreshMs);
  connect(&timer_, &QTimer::timeout, this, &CGatewayConsoleDlg::OnTimer);
  timer_.start();
}

void CGatewayConsoleDlg::OnSysCommand(int command) {
  if (command == kAboutCommand) {
    CAboutDlg dlg(this);
    dlg.exec();
  }
}

void CGatewayConsoleDlg::done(int result) {
  // Stopped before the base class closes the window, so no further tick refreshes the page.
  timer_.stop();
  HtmlDialog::done(result);
}

void CGatewayConsoleDlg::OnTimer() {
  // The result is not checked: when /proc/meminfo cannot be read, memStat_ keeps the last figures,
  // or zeros before the first good read.
  GlobalMemoryStatusEx(memStat_);
  DoDataExchange();
  RefreshStatus();
}

void CGatewayConsoleDlg::DoDataExchange() {
  const MemoryFigures f = FormatMemoryFigures(memStat_);
  SetElementText("memoryLoad", QString::fromStdString(f.memoryLoad));
  SetElementText("totalPhysical", QString::fromStdString(f.totalPhysical));
  SetElementText("availPhysical", QString::fromStdString(f.availPhysical));
}

void CGatewayConsoleDlg::OnDocumentComplete(const QUrl& url) {
  HtmlDialog::OnDocumentComplete(url);
  // Fills the tables as soon as the page exists instead of waiting up to a second for the first
  // tick; the memory figures still wait for it.
  RefreshStatus();
}

void CGatewayConsoleDlg::RefreshStatus() {
  const ServiceView view = ReadServiceView(manager_, kServiceName, blockName_);
  SetElementHtml("moni_table", QString::fromStdString(BuildServiceTable(view)));
  SetElementHtml("disk_usage", QString::fromStdString(BuildDiskTable(ListFixedDisks())));
}

void CGatewayConsoleDlg::OnButtonOK(const HtmlElement&) { accept(); }

void CGatewayConsoleDlg::OnButtonCancel(const HtmlElement&) { reject(); }

void CGatewayConsoleDlg::OnHotElementMouseOver(const HtmlElement& e) {
  SetElementStyle(e, "text-decoration", "underline");
  SetElementStyle(e, "color", ColorFromNumber(0xFF0000));
  // The browser's name for the hand cursor.
  SetElementStyle(e, "cursor", "pointer");
}

void CGatewayConsoleDlg::OnHotElementMouseOut(const HtmlElement& e) {
  SetElementStyle(e, "text-decoration", "none");
  // Color and underline go back, but the pointer cursor set on mouse-over stays.
  SetElementStyle(e, "color", ColorFromNumber(0));
}

void CGatewayConsoleDlg::OnHotElementClick(const HtmlElement& e) { actions_.OnHotElementClick(e.id.toStdString()); }

}  // namespace console
