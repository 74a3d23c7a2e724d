// The console's about box.
#pragma once
#include <QDialog>

namespace console {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace console
