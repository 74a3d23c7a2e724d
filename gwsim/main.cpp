// gwsim: a CMPP 3.0 gateway simulator for testing SP programs. The program
// runs its main dialog and ends with it.
#include <QApplication>

#include "gwsim/core/Gateway.h"
#include "gwsim/ui/GwsimDlg.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("gwsim"));
  gwsim::Server();  // the one server exists before the main dialog and for the whole run
  gwsim::CGwsimDlg dlg;
  dlg.exec();
  return 0;
}
