#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>

#include "StubServiceManager.h"
#include "console/AboutDlg.h"
#include "console/GatewayConsoleDlg.h"
#include "platform/gui/MessageBox.h"
#include "platform/htmldialog/ResourceScheme.h"

using namespace console;
namespace gui = platform::gui;

namespace {

constexpr int kWaitMs = 60000;  // the first start of the web engine can be slow on a loaded machine

const bool g_environment = [] {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The tests show only their own pages; the sandbox cannot start as root or
  // in containers without user name spaces.
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::htmldialog::RegisterResourceScheme();
  return true;
}();

int argc = 1;
char name[] = "console_window_test";
char* argv[] = {name, nullptr};

struct NullDesktop : Desktop {
  std::vector<std::string> opened;
  bool OpenUrl(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  bool OpenFile(const std::string& path) override {
    opened.push_back(path);
    return true;
  }
  std::string FindProgram(const std::string&) override { return ""; }
  bool StartProgram(const std::string&, const std::vector<std::string>&, const std::string&) override { return false; }
};

QString Eval(platform::htmldialog::HtmlDialog& dlg, const QString& script) {
  QVariant result;
  bool done = false;
  dlg.RunScript(script, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs)) << script.toStdString();
  return result.toString();
}

}  // namespace

// The window as an operator sees it: the page with its tables and figures,
// refreshed every second, hover feedback on the clickable words, and clicks
// that reach the actions and the buttons.
TEST(ConsoleWindow, ShowsTheStateAndActsOnClicks) {
  ASSERT_TRUE(g_environment);
  QApplication app(argc, argv);
  console_test::StubServiceManager manager;
  NullDesktop desktop;
  std::vector<std::string> boxes;
  gui::SetMessageBoxHook([&](QWidget*, const QString& text, const QString&, unsigned) {
    boxes.push_back(text.toStdString());
    return static_cast<int>(gui::IDOK);
  });

  CGatewayConsoleDlg dlg(manager, desktop, nullptr, "Global\\KESTREL_CONSOLE_WINDOW_TEST_" + std::to_string(getpid()));
  bool crashed = false;
  QObject::connect(dlg.View()->page(), &QWebEnginePage::renderProcessTerminated, &dlg, [&] { crashed = true; });
  EXPECT_EQ(dlg.windowTitle(), "VANTO Console - Kestrel");
  ASSERT_EQ(dlg.View()->actions().size(), 1);
  EXPECT_EQ(dlg.View()->actions()[0]->text(), QString("关于 GatewayConsole(&A)..."));
  EXPECT_EQ(dlg.View()->actions()[0]->shortcut(), QKeySequence(Qt::Key_F1));
  EXPECT_EQ(dlg.View()->contextMenuPolicy(), Qt::ActionsContextMenu);  // the page's menu, not the browser's
  EXPECT_EQ(CAboutDlg().windowTitle(), QString("关于 VANTO服务管理器"));
  // Resizable, with minimise and maximise boxes; the page fills the window.
  EXPECT_TRUE(dlg.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(dlg.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_NE(dlg.minimumSize(), dlg.maximumSize());
  dlg.show();
  const QSize first = dlg.size();
  for (const QSize& size : {first + QSize(240, 160), first - QSize(100, 80), first}) {
    dlg.resize(size);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.size() == size && dlg.View()->size() == size; }, kWaitMs))
        << size.width() << "x" << size.height();
  }

  const bool up = QTest::qWaitFor([&] { return crashed || (dlg.IsPageLoaded() && dlg.IsEventSinkReady()); }, kWaitMs);
  if (crashed) GTEST_SKIP() << "the web engine cannot run here: its render process ended";
  ASSERT_TRUE(up);

  // The first refresh comes with the page, the memory figures with the first tick.
  auto text = [&](const char* id) { return Eval(dlg, QString("document.getElementById('%1').innerText").arg(id)); };
  EXPECT_TRUE(QTest::qWaitFor([&] { return text("moni_table").contains(QString("尚未安装.")); }, kWaitMs));
  EXPECT_TRUE(text("disk_usage").contains(QString("空闲空间")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !text("totalPhysical").isEmpty(); }, kWaitMs));
  EXPECT_EQ(text("totalPhysical").toULongLong(), dlg.Memory().ullTotalPhys / 1048576);
  // The icons come from the resources, whatever the case of their names.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Eval(dlg, "document.querySelector('img[src=\"SvrDown.ico\"]').naturalWidth") == "16"; }, kWaitMs));

  // Hovering underlines the word in red with a hand; leaving takes it back.
  // The element is held, since the next refresh replaces the table.
  auto style = [&] {
    return Eval(dlg, "(function(){var s=window.hovered.style;"
                     "return s.textDecorationLine+'/'+s.color+'/'+s.cursor;})()");
  };
  Eval(dlg, "window.hovered=document.getElementById('cmpp_install');"
            "window.hovered.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))");
  EXPECT_TRUE(QTest::qWaitFor([&] { return style() == "underline/rgb(255, 0, 0)/pointer"; }, kWaitMs))
      << style().toStdString();
  // Over and out in one go, before a refresh can take the word out of the page.
  Eval(dlg, "window.hovered=document.getElementById('cmpp_install');"
            "window.hovered.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));"
            "window.hovered.dispatchEvent(new MouseEvent('mouseout', {bubbles: true}))");
  EXPECT_TRUE(QTest::qWaitFor([&] { return style() == "none/rgb(0, 0, 0)/pointer"; }, kWaitMs))
      << style().toStdString();

  // A click on a clickable word runs its action.
  Eval(dlg, "document.getElementById('cmpp_install').click()");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, kWaitMs));
  EXPECT_EQ(boxes[0], "安装服务成功！");
  ASSERT_EQ(manager.calls.size(), 1u);
  EXPECT_EQ(manager.calls[0].rfind("install mobrelay /", 0), 0u);

  // The next tick shows the new state without being asked.
  manager.queryResult = 0;
  manager.state = platform::ServiceState::Stopped;
  EXPECT_TRUE(QTest::qWaitFor([&] { return text("moni_table").contains(QString("尚未启动.")); }, kWaitMs));
  // A word without an action does nothing when clicked.
  Eval(dlg, "document.getElementById('cmpp_stop').click()");
  Eval(dlg, "document.getElementById('cmpp_conf').click()");
  Eval(dlg, "document.getElementById('cmpp_start').click()");
  ASSERT_TRUE(QTest::qWaitFor([&] { return manager.calls.size() == 2; }, kWaitMs));
  EXPECT_EQ(manager.calls[1], "start mobrelay");
  EXPECT_TRUE(desktop.opened.empty());

  Eval(dlg, "document.getElementById('ButtonOK').click()");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, kWaitMs));
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  gui::SetMessageBoxHook({});
}
