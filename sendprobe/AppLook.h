// What the send probe's windows share: the dialog font and the application icon.
#pragma once
#include <QFont>
#include <QIcon>

class QApplication;

namespace sendprobe {

// The dialog font: "MS Shell Dlg" is not on Linux, so a CJK-capable face at
// the same 9 points (package fonts-noto-cjk).
QFont DialogFont();

// The application icon (IDR_MAINFRAME), drawn at 16 and 32 pixels.
QIcon AppIcon();

// Name, version, font, icon and Chinese texts of the running application.
void SetUpApplication(QApplication& app);

}  // namespace sendprobe
