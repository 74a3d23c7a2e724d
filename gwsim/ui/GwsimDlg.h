// CGwsimDlg: the main dialog (102). Shows every queued text in its display,
// starts and stops the simulated gateway, and opens the configuration and
// Send-MO dialogs.
#pragma once
#include <QDialog>
#include <QTimer>
#include <memory>

class QAction;
class QPlainTextEdit;
class QPushButton;
class QLabel;

namespace gwsim {

class ClickLabel;
class EditDisplay;

class CGwsimDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CGwsimDlg(QWidget* parent = nullptr);
  ~CGwsimDlg() override;

  static constexpr int kTimerPeriodMs = 60000;
  // Where the banner leads.
  static QUrl BannerUrl();

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Escape: the same close as the window's, so a running gateway is stopped.
  void reject() override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void OnInitDialog();
  void OnClose();
  void OnTimer();
  void OnBnClickedStart();
  void OnBnClickedStop();
  void OnBnClickedSendMo();
  void OnBnClickedConfig();
  void OnStnClickedBanner();
  void OnAbout();
  void UpdateButtons();
  void ShowIntro();
  void LayOut(int cx, int cy);

  ClickLabel* m_banner;
  QLabel* m_status;
  QPlainTextEdit* m_display;
  QPushButton* m_start;
  QPushButton* m_stop;
  QPushButton* m_exit;
  QPushButton* m_sendMo;
  QPushButton* m_config;
  QAction* m_about;
  QTimer m_timer;
  std::unique_ptr<EditDisplay> m_edit;
  int m_gap = 0;  // pixels between the status label and the display
  bool m_shown = false;
  bool m_closed = false;
};

}  // namespace gwsim
