// The send-test dialog: the data source with its login, the MT procedure and
// the fields of one MT, a button that tests the connection and one that
// stores the MT as many times as the count says. Settings are loaded when it
// opens and saved only when its window is closed (not on Enter or Esc).
#pragma once
#include <QDialog>
#include <QIcon>
#include <cstdint>
#include <string>

#include "sendprobe/ProbeDatabase.h"
#include "sendprobe/ProbeSettings.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace sendprobe {

class CSendProbeDlg : public QDialog {
 public:
  explicit CSendProbeDlg(QWidget* parent = nullptr);
  ~CSendProbeDlg() override;

  // Data exchange between the fields and the controls: true takes the
  // controls' contents, false shows the fields. False when the count was
  // rejected (the texts have been taken all the same).
  bool UpdateData(bool saveAndValidate = true);

  void OnBnClickedSendSms();
  void OnBnClickedTestConnection();
  void OnSysCommand(unsigned id);

  bool OpenConnection(platform::ado::ConnectionPtr& connection) { return m_Database.OpenConnection(connection); }
  bool CallAddSubmit(const std::string& mobile, const std::string& spNumber, const std::string& message,
                     const std::string& serviceId, const std::string& feeType, const std::string& feeCode,
                     const std::string& linkId) {
    return m_Database.CallAddSubmit(mobile, spNumber, message, serviceId, feeType, feeCode, linkId);
  }

  const CProbeDatabase& Database() const { return m_Database; }
  const CProbeSettings& Settings() const { return m_Settings; }

 protected:
  void closeEvent(QCloseEvent* event) override;  // OnClose
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // False, after a box that names the empty ones, when the data source, the
  // login or the password is empty.
  bool DatabaseDataComplete();
  void CreateControls();
  void OnInitDialog();
  void OnClose();
  void DoDataExchange(bool save);
  bool ExchangeCount(bool save);

  QIcon m_hIcon;
  CProbeSettings m_Settings;
  CProbeDatabase m_Database;

  // GBK, bound to the controls.
  std::string m_strDataSource;
  std::string m_strDBUser;
  std::string m_strDBPassword;
  std::string m_strMobile;
  std::string m_strMessage;
  std::string m_strSPNumber;
  std::string m_strLog;
  std::string m_strServiceID;
  std::string m_strFeeType;
  std::string m_strFeeCode;
  std::string m_strLinkID;
  std::string m_strProcName;
  uint32_t m_nSendCount = 0;

  QLineEdit* m_editDataSource = nullptr;
  QLineEdit* m_editDBUser = nullptr;
  QLineEdit* m_editDBPassword = nullptr;
  QLineEdit* m_editProcName = nullptr;
  QPushButton* m_btnTestConnect = nullptr;
  QLineEdit* m_editMobile = nullptr;
  QLineEdit* m_editSPNumber = nullptr;
  QPlainTextEdit* m_editMessage = nullptr;
  QLineEdit* m_editServiceID = nullptr;
  QLineEdit* m_editFeeType = nullptr;
  QLineEdit* m_editFeeCode = nullptr;
  QLineEdit* m_editLinkID = nullptr;
  QLineEdit* m_editSendCount = nullptr;
  QPushButton* m_btnSend = nullptr;
  QPlainTextEdit* m_editLog = nullptr;
};

}  // namespace sendprobe
