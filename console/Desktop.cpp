#include "console/Desktop.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

namespace console {

namespace {

// The desktop's own opener, as one argument and without a shell; Qt's
// services where the machine has none (they depend on the window system).
bool Open(QtDesktop& desktop, const QUrl& url) {
  if (!url.isValid()) return false;
  const std::string opener = desktop.FindProgram("xdg-open");
  if (!opener.empty()) return desktop.StartProgram(opener, {url.toString(QUrl::FullyEncoded).toStdString()}, "");
  return QDesktopServices::openUrl(url);
}

}  // namespace

bool QtDesktop::OpenUrl(const std::string& url) {
  return Open(*this, QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

bool QtDesktop::OpenFile(const std::string& path) {
  return Open(*this, QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string QtDesktop::FindProgram(const std::string& name) {
  return QStandardPaths::findExecutable(QString::fromStdString(name)).toStdString();
}

bool QtDesktop::StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& workDir) {
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  return QProcess::startDetached(QString::fromStdString(program), args, QString::fromStdString(workDir));
}

}  // namespace console
