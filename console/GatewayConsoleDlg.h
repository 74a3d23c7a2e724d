// The console's one window: the HTML page with the memory figures, the relay
// service's state and counters and the fixed disks, refreshed every second,
// and the clickable words that start the service actions.
#pragma once
#include <QIcon>
#include <QTimer>
#include <string>

#include "console/MemoryStatus.h"
#include "console/ServiceActions.h"
#include "platform/htmldialog/HtmlDialog.h"
#include "relay/status/ServiceStatusBlock.h"

namespace console {

class CGatewayConsoleDlg : public platform::htmldialog::HtmlDialog {
  Q_OBJECT

 public:
  static constexpr int kRefreshTimer = 1;
  static constexpr int kRefreshMs = 1000;
  static constexpr int kAboutCommand = 16;

  // `blockName` is the status block to read (tests use their own).
  CGatewayConsoleDlg(platform::ServiceManager& manager, Desktop& desktop, QWidget* parent = nullptr,
                     std::string blockName = relay::kStatusBlockName);
  ~CGatewayConsoleDlg() override;

  // Rebuilds the service table and the disk table.
  void RefreshStatus();
  const MemoryStatus& Memory() const { return memStat_; }
  ServiceActions& Actions() { return actions_; }

 public slots:
  void done(int result) override;  // the window goes: the refresh stops

 protected:
  void OnDocumentComplete(const QUrl& url) override;

 private:
  void OnInitDialog();
  void OnTimer();
  // Towards the page only: the memory figures.
  void DoDataExchange();
  void OnSysCommand(int command);
  void OnButtonOK(const platform::htmldialog::HtmlElement& element);
  void OnButtonCancel(const platform::htmldialog::HtmlElement& element);
  void OnHotElementMouseOver(const platform::htmldialog::HtmlElement& element);
  void OnHotElementMouseOut(const platform::htmldialog::HtmlElement& element);
  void OnHotElementClick(const platform::htmldialog::HtmlElement& element);

  platform::ServiceManager& manager_;
  std::string blockName_;
  ServiceActions actions_;
  MemoryStatus memStat_;
  QIcon icon_;
  QTimer timer_;
};

}  // namespace console
