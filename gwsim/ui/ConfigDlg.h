// CConfigDlg: the configuration dialog (133). Edits the gateway values and
// the SPs' list of setting.ini; a clicked cell is edited in place, the
// secrets masked.
#pragma once
#include <QDialog>
#include <QString>
#include <string>

class QLineEdit;
class QTableWidget;

namespace gwsim {

class CConfigDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CConfigDlg(QWidget* parent = nullptr);

  static constexpr int kSecretColumn = 2;
  static QString Mask(const QString& secret);

  // The real text of a cell (the secret itself in its column).
  QString GetCellText(int row, int column) const;
  void SetCellText(int row, int column, const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void OnInitDialog();
  void LoadSettings();
  void InitListColumns();
  void FillClientList();
  int InsertRow(int row);
  void OnNMClickClientList(const QPoint& pos);
  void OnOK();
  void OnEnKillfocusCellEdit();
  void OnBnClickedOk();
  bool ReadFields();
  void SaveSettings();
  void CollectClientList();

  QLineEdit* m_servipEdit;
  QLineEdit* m_servportEdit;
  QLineEdit* m_ismgEdit;
  QLineEdit* m_miscidEdit;
  QLineEdit* m_timeoutEdit;
  QTableWidget* m_list;
  QLineEdit* m_cellEdit;

  std::string m_servip;
  int m_servport = 0;
  std::string m_ismg_id;
  std::string m_miscid;
  int m_sockettimeout = 0;
  std::string m_icpid, m_pwd, m_spid, m_validip;
  int m_row = -1;
  int m_column = -1;
  bool m_initialised = false;
};

}  // namespace gwsim
