// SendProbe: stores test MT messages in the provider's database through its
// MT stored procedure, for testers of the relay service.
#include <QApplication>
#include <memory>

#include "sendprobe/AppLook.h"
#include "sendprobe/ProbeSettings.h"
#include "sendprobe/SendProbeDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  sendprobe::SetUpApplication(app);
  sendprobe::PrepareFirstStart();

  // The dialog (and with it the database connection) goes before the
  // application object.
  auto dialog = std::make_unique<sendprobe::CSendProbeDlg>();
  dialog->exec();
  dialog.reset();
  return 0;
}
