// SendProbe: stores test MT messages in the provider's database through its
// MT stored procedure, for testers of the relay service.
#include <QApplication>
#include <memory>

#include "platform/gui/ChineseTexts.h"
#include "sendprobe/AppLook.h"
#include "sendprobe/SendProbeDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("SendProbe"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
  platform::gui::UseChineseTexts(app);
  QApplication::setFont(sendprobe::DialogFont());
  QApplication::setWindowIcon(sendprobe::AppIcon());

  // The dialog (and with it the database connection) goes before the
  // application object.
  auto dialog = std::make_unique<sendprobe::CSendProbeDlg>();
  dialog->exec();
  dialog.reset();
  return 0;
}
