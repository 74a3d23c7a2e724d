// gwsim: a CMPP 3.0 gateway simulator for testing SP programs. The program
// runs its main dialog and ends with it.
#include <QApplication>

#include "gwsim/core/Gateway.h"
#include "gwsim/core/Home.h"
#include "gwsim/ui/GwsimDlg.h"
#include "platform/gui/ChineseTexts.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("gwsim"));
  platform::gui::UseChineseTexts(app);
  gwsim::PrepareFirstStart();
  gwsim::Server();  // the one server exists before the main dialog and for the whole run
  gwsim::CGwsimDlg dlg;
  dlg.exec();
  return 0;
}
