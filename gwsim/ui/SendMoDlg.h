// CSendMoDlg: the Send-MO dialog (129). Sends test MOs (CMPP_DELIVER) to a
// logged-in SP by hand, Send_Counts of them Interval ms apart.
#pragma once
#include <QDialog>

#include "gwsim/core/SendMo.h"

class QLineEdit;
class QPlainTextEdit;

class QPushButton;

namespace gwsim {

class CSendMoDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CSendMoDlg(QWidget* parent = nullptr);

  const MoFields& Fields() const { return m_fields; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void OnInitDialog();
  void OnEnKillfocusContent();
  void OnBnClickedSend();
  bool ReadFields();
  void ShowFields();

  MoFields m_fields;
  QLineEdit* m_msgId;
  QLineEdit* m_destId;
  QLineEdit* m_serviceId;
  QLineEdit* m_tpPid;
  QLineEdit* m_tpUdhi;
  QLineEdit* m_msgFmt;
  QLineEdit* m_srcTerminalId;
  QLineEdit* m_srcTerminalType;
  QLineEdit* m_registeredDelivery;
  QLineEdit* m_msgLength;
  QLineEdit* m_linkId;
  QPlainTextEdit* m_content;
  QLineEdit* m_sendCounts;
  QLineEdit* m_interval;
  QPushButton* m_send;
};

}  // namespace gwsim
