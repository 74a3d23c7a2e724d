// The one way the dialog programs show a message box, with the Windows flags
// and results, so that tests can intercept every box.
#pragma once
#include <QString>
#include <functional>

class QWidget;

namespace platform::gui {

enum MessageBoxFlags : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNO = 0x4,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
};

enum MessageBoxResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

using MessageBoxHook = std::function<int(QWidget* parent, const QString& text, const QString& caption, unsigned flags)>;

// Modal box; the hook, when set, answers instead of a window.
int ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags = MB_OK);
// nullptr-like empty hook restores the real boxes.
void SetMessageBoxHook(MessageBoxHook hook);

}  // namespace platform::gui
