/*
 * Converts between the GBK bytes kept in the settings and the strings Qt shows, and moves integers
 * between line edits and int variables.
 */
#include "gwsim/ui/Ddx.h"

#include <QLineEdit>
#include <QRegularExpression>

#include "gwsim/core/MessageBoxPrintf.h"
#include "platform/gbk.h"
#include "platform/gui/DialogLayout.h"
#include "platform/gui/MessageBox.h"

namespace gwsim {

// The main dialog (338 x 311 units) is the largest: a font it fits in keeps
// every dialog on the screen.
QFont DialogFont() { return platform::gui::FitDialogFont(QFont(QStringLiteral("Noto Sans CJK SC"), 9), 338, 311); }

QString FromGbk(const std::string& gbk) { return QString::fromStdU16String(platform::GbkToUtf16(gbk)); }

std::string ToGbk(const QString& text) { return platform::Utf16ToGbk(text.toStdU16String()); }

bool ReadInt(QLineEdit* edit, int& value) {
  // Only an optional sign and digits, with spaces around them, match: " 7890 " passes, while "7.5"
  // and an empty field fail. toInt can still fail on overflow, as with "99999999999". Every
  // failure warns, focuses the field and leaves value unchanged.
  static const QRegularExpression number(QStringLiteral("^\\s*[-+]?\\d+\\s*$"));
  const QString text = edit->text();
  bool ok = number.match(text).hasMatch();
  int v = ok ? text.trimmed().toInt(&ok) : 0;
  if (!ok) {
    platform::gui::ShowMessageBox(edit->window(), QStringLiteral("请输入一个整数。"),
                                  QString::fromLatin1(kProgramTitle),
                                  platform::gui::MB_OK | platform::gui::MB_ICONWARNING);
    edit->setFocus();
    edit->selectAll();
    return false;
  }
  value = v;
  return true;
}

void ShowInt(QLineEdit* edit, int value) { edit->setText(QString::number(value)); }

}  // namespace gwsim
