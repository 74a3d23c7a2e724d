// The service actions through the real desktop: the commands the README
// names (xdg-open for the configuration page and the data-source file, the
// terminal with tail for the log, the ODBC administrator) are started from
// the search path with the right arguments, each as an argument of its own.
// Stand-ins on PATH record how they were called.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "StubServiceManager.h"
#include "console/Desktop.h"
#include "console/ServiceActions.h"
#include "platform/gui/MessageBox.h"
#include "platform/registry/Registry.h"

using namespace console;
namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("console_desktop_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(bin_ = root_ / "bin");
    fs::create_directories(odbc_ = root_ / "odbc folder");
    log_ = root_ / "calls.log";
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin_.c_str(), 1);  // nothing but the stand-ins
    setenv("KESTREL_STANDIN_LOG", log_.c_str(), 1);
    setenv("KESTREL_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    setenv("ODBCSYSINI", odbc_.c_str(), 1);
    platform::gui::SetMessageBoxHook([](QWidget*, const QString&, const QString&, unsigned) { return 1; });
  }
  void TearDown() override {
    platform::gui::SetMessageBoxHook({});
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("KESTREL_STANDIN_LOG");
    unsetenv("KESTREL_REGISTRY_ROOT");
    unsetenv("ODBCSYSINI");
    fs::remove_all(root_);
  }

  // A program on the search path that logs "name|arg|arg...@folder".
  void StandIn(const std::string& name) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                        "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
                        " printf '@%s\\n' \"$PWD\"; } >> \"$KESTREL_STANDIN_LOG\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void Remove(const std::string& name) { fs::remove(bin_ / name); }

  // Waits for the next call (the programs run detached).
  std::string NextCall() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(log_);
      std::string line;
      for (size_t n = 0; std::getline(in, line); ++n)
        if (n == seen_) {
          ++seen_;
          return line;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "<no call>";
  }
  std::string Here() const { return fs::current_path().string(); }

  fs::path root_, bin_, odbc_, log_;
  std::string oldPath_;
  size_t seen_ = 0;
};

int argc = 1;
char name[] = "console_desktop_test";
char* argv[] = {name, nullptr};

}  // namespace

TEST_F(DesktopCommands, TheActionsStartTheDesktopsCommands) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  console_test::StubServiceManager manager;
  QtDesktop desktop;
  ServiceActions actions(manager, desktop);
  for (const char* program : {"xdg-open", "x-terminal-emulator", "ODBCManageDataSourcesQ5"}) StandIn(program);

  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\kestrelsoft\\mobrelay\\CurrentVersion\\Parameters",
                             key),
            0);
  ASSERT_EQ(key.SetValue(reg::Value::Dword("HTTPPort", 8080)), 0);
  struct Case {
    const char* id;
    const char* removeFirst;  // a program taken off the search path before the click
    std::string call;
  } cases[] = {
      {"cmpp_conf", nullptr, "xdg-open|http://localhost:8080@" + Here()},
      {"cmpp_taillog", nullptr, "x-terminal-emulator|-e|tail|-f|mobrelay.log@" + Here()},
      {"cmpp_datasource", nullptr, "ODBCManageDataSourcesQ5@" + Here()},
      // Without the administrator program: the data sources in the desktop's editor.
      {"cmpp_datasource", "ODBCManageDataSourcesQ5",
       "xdg-open|file://" + root_.string() + "/odbc%20folder/odbc.ini@" + Here()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.removeFirst) Remove(c.removeFirst);
    actions.OnHotElementClick(c.id);
    EXPECT_EQ(NextCall(), c.call);
  }
  // Without a terminal emulator the log is not shown and nothing else starts.
  StandIn("ODBCManageDataSourcesQ5");
  Remove("x-terminal-emulator");
  actions.OnHotElementClick("cmpp_taillog");
  actions.OnHotElementClick("cmpp_datasource");
  EXPECT_EQ(NextCall(), "ODBCManageDataSourcesQ5@" + Here());
  EXPECT_TRUE(manager.calls.empty());
}
