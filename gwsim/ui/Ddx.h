// What the simulator's dialogs share: their font, the GBK <-> screen text
// conversions, and reading integer fields the way the dialog framework's
// data exchange does (a field that holds no number is reported and ends
// the reading there).
#pragma once
#include <QFont>
#include <QString>
#include <string>

class QLineEdit;
class QWidget;

namespace gwsim {

// "宋体" 9 pt is not on Linux: the CJK face of fonts-noto-cjk at the same size.
QFont DialogFont();

QString FromGbk(const std::string& gbk);
std::string ToGbk(const QString& text);

// False after the framework's standard message, with the field focused.
bool ReadInt(QLineEdit* edit, int& value);
void ShowInt(QLineEdit* edit, int value);

}  // namespace gwsim
