// The about box "关于 SendProbe": icon, program name and version, and "确定".
#pragma once
#include <QDialog>

namespace sendprobe {

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace sendprobe
