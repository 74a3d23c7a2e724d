/*
 * Shows a modal message box from Windows-style flags and returns a Windows-style result, unless a
 * hook set through SetMessageBoxHook answers instead. The hook is state shared between threads
 * under g_mu; ShowMessageBox copies it out before calling it, so the lock is not held while the
 * hook runs.
 */
#include "platform/gui/MessageBox.h"

#include <QMessageBox>
#include <mutex>

namespace platform::gui {
namespace {

std::mutex g_mu;
MessageBoxHook g_hook;

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> g(g_mu);
  g_hook = std::move(hook);
}

int ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, unsigned flags) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // The copy lets another thread replace the hook meanwhile without destroying the one being
    // called.
    hook = g_hook;
  }
  if (hook) return hook(parent, text, caption, flags);

  QMessageBox box(parent);
  box.setText(text);
  box.setWindowTitle(caption);
  // The icon sits in the high nibble and the buttons in the low one, so MB_YESNO | MB_ICONQUESTION
  // (0x24) gives a Question icon with Yes and No.
  switch (flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
  }
  switch (flags & 0x0F) {
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      box.exec();
      return IDOK;
  }
}

}  // namespace platform::gui
