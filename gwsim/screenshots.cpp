// gwsim_screenshots <folder> [--scaled]: pictures of every window of gwsim,
// rendered offscreen, for the documentation (scripts/screenshots.sh). The
// simulator runs on a scratch home folder with two SPs and a running
// gateway, then on an empty one, as at a first start with the starter
// settings. --scaled renders on a small screen at scale factor 2; a window
// that does not fit its screen fails the run.
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "gwsim/core/Gateway.h"
#include "gwsim/core/Home.h"
#include "gwsim/core/MessageBoxPrintf.h"
#include "gwsim/core/SimSettings.h"
#include "gwsim/ui/GwsimDlg.h"
#include "platform/gui/ChineseTexts.h"
#include "platform/gui/Screenshot.h"

namespace {

void Write(const QString& path, const char* text) {
  FILE* f = std::fopen(path.toLocal8Bit().constData(), "w");
  if (f == nullptr) return;
  std::fputs(text, f);
  std::fclose(f);
}

void Click(QWidget* dlg, int id) {
  if (auto* b = dlg->findChild<QPushButton*>(QString::number(id))) b->click();
}

}  // namespace

int main(int argc, char** argv) {
  const QString folder = platform::gui::ScreenshotFolderArgument(argc, argv);
  if (folder.isEmpty()) return 2;
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  setenv("GWSIM_HOME", home.path().toLocal8Bit().constData(), 1);
  Write(home.filePath("setting.ini"),
        "[serv_cfg]\nservip=127.0.0.1\nservport=0\nismg_id=123456\nmiscid=MISC\nsockettimeout=30\n"
        "[client_cfg]\nicpid=901234,901235\npwd=secret1,secret2\nspid=1065888,1065999\n"
        "validip=127.0.0.1,192.168.1.20\n");
  Write(home.filePath("intro.txt"),
        "gwsim 网关模拟器: 按“启动”开始监听, 按“配置”修改SP列表.\r\n");

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("gwsim"));
  platform::gui::UseChineseTexts(app);
  platform::gui::ScreenshotFolder shots(folder);
  gwsim::Server();

  gwsim::CGwsimDlg dlg;
  dlg.show();
  Click(&dlg, 1005);  // start: the display shows the start lines
  shots.Window(&dlg, "gwsim-main.png");
  dlg.resize(platform::gui::WithinScreen(&dlg, QSize(dlg.width() * 3 / 2, dlg.height() * 5 / 4)));
  shots.Window(&dlg, "gwsim-main-resized.png");
  shots.Modal("gwsim-config.png", [&] { Click(&dlg, 1010); });
  shots.Modal("gwsim-sendmo.png", [&] { Click(&dlg, 1008); });
  shots.Modal("gwsim-about.png", [&] { dlg.actions().front()->trigger(); });
  shots.Modal("gwsim-message.png", [] { gwsim::MessageBoxPrintf("系统启动失败!"); });
  Click(&dlg, 1006);  // stop
  dlg.close();

  // A first start: an empty home folder gets the starter settings.
  QTemporaryDir first;
  if (!first.isValid()) return 1;
  setenv("GWSIM_HOME", first.path().toLocal8Bit().constData(), 1);
  if (!gwsim::PrepareFirstStart()) {
    std::fprintf(stderr, "gwsim: no starter settings beside %s\n", gwsim::ExecutableFolder().c_str());
    return 1;
  }
  gwsim::CGwsimDlg fresh;
  fresh.show();
  if (gwsim::Settings().servip != "127.0.0.1" || gwsim::Settings().servport != 7890) {
    std::fprintf(stderr, "gwsim: the first start did not read the starter settings\n");
    return 1;
  }
  shots.Window(&fresh, "gwsim-first-run.png");
  shots.Modal("gwsim-first-run-config.png", [&] { Click(&fresh, 1010); });
  fresh.close();
  return shots.ExitCode();
}
