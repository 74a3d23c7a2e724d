/*
 * Formats a message into a fixed buffer, converts it with ToDisplayText, and shows it in an OK box
 * titled kProgramTitle over the active window.
 */
#include "gwsim/core/MessageBoxPrintf.h"

#include <QApplication>
#include <QString>
#include <cstdarg>
#include <cstdio>

#include "gwsim/core/Text.h"
#include "platform/gui/MessageBox.h"

namespace gwsim {

int MessageBoxPrintf(const char* format, ...) {
  char buffer[4192] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Before a QApplication exists, the box has no parent.
  QWidget* parent = qApp != nullptr ? QApplication::activeWindow() : nullptr;
  return platform::gui::ShowMessageBox(parent, QString::fromStdString(ToDisplayText(buffer)),
                                       QString::fromLatin1(kProgramTitle), platform::gui::MB_OK);
}

}  // namespace gwsim
