// SendProbe_screenshots <folder> [--scaled]: pictures of every window of
// SendProbe, rendered offscreen, for the documentation
// (scripts/screenshots.sh). The dialog opens on a scratch setting.ini
// without a password, so a send shows the box that asks for the missing
// data; then on an empty home folder, as at a first start with the starter
// settings. --scaled renders on a small screen at scale factor 2; a window
// that does not fit its screen fails the run.
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "platform/gui/Screenshot.h"
#include "sendprobe/AppLook.h"
#include "sendprobe/ProbeSettings.h"
#include "sendprobe/Resource.h"
#include "sendprobe/SendProbeDlg.h"

int main(int argc, char** argv) {
  const QString folder = platform::gui::ScreenshotFolderArgument(argc, argv);
  if (folder.isEmpty()) return 2;
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  setenv(sendprobe::kHomeVariable, home.path().toLocal8Bit().constData(), 1);
  if (FILE* f = std::fopen(home.filePath("setting.ini").toLocal8Bit().constData(), "w")) {
    std::fputs("[database]\ndatasource=provider\ndbuser=sp\naddsubmit=uspAddSubmit\n[submit]\nsendcount=3\n"
               "mobile=13900000001\nspnumber=1065888\nsmsmessage=测试短信\\n第二行\nserviceid=HELP\nfeetype=01\n"
               "feecode=000\nlinkid=\n",
               f);
    std::fclose(f);
  }

  QApplication app(argc, argv);
  sendprobe::SetUpApplication(app);
  platform::gui::ScreenshotFolder shots(folder);
  {
    sendprobe::CSendProbeDlg dlg;
    dlg.show();
    shots.Window(&dlg, "sendprobe-main.png");
    shots.Modal("sendprobe-about.png", [&] { dlg.actions().front()->trigger(); });
    auto* send = dlg.findChild<QPushButton*>(QString::number(sendprobe::IDC_SEND));
    shots.Modal("sendprobe-message.png", [&] {
      if (send != nullptr) send->click();
    });
    dlg.reject();
  }

  QTemporaryDir first;
  if (!first.isValid()) return 1;
  setenv(sendprobe::kHomeVariable, first.path().toLocal8Bit().constData(), 1);
  if (!sendprobe::PrepareFirstStart()) {
    std::fprintf(stderr, "SendProbe: no starter settings beside the executable\n");
    return 1;
  }
  {
    sendprobe::CSendProbeDlg dlg;
    dlg.show();
    auto* source = dlg.findChild<QLineEdit*>(QString::number(sendprobe::IDC_DATASOURCE));
    if (source == nullptr || source->text() != QStringLiteral("mobrelay")) {
      std::fprintf(stderr, "SendProbe: the first start did not read the starter settings\n");
      return 1;
    }
    shots.Window(&dlg, "sendprobe-first-run.png");
    dlg.reject();
  }
  return shots.ExitCode();
}
