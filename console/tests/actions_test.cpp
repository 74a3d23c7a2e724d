/*
 * Drives ServiceActions by the ids its page passes to OnHotElementClick, then checks what follows:
 * the service manager's state, the message boxes shown, and the urls, files and programs handed to
 * the desktop. The fixture points the service manager and registry at a temporary folder named
 * after the process, through environment variables, so installs and starts are real but confined
 * to scratch space. Every message box goes through a hook that records it and returns answer_.
 * RecordingDesktop only records; StubServiceManager replaces the real manager where a test needs a
 * chosen result code or the list of calls made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "StubServiceManager.h"
#include "console/RegistryPath.h"
#include "console/ServiceActions.h"
#include "platform/gui/MessageBox.h"
#include "platform/registry/Registry.h"
#include "platform/service/service_manager.h"

using namespace console;
namespace fs = std::filesystem;
namespace gui = platform::gui;
namespace reg = platform::registry;
using platform::ServiceState;

namespace {

// Records each request instead of acting, so a test compares the lists afterwards; every open and
// start reports success.
struct RecordingDesktop : Desktop {
  std::vector<std::string> opened;     // urls and files
  std::vector<std::string> started;    // "program|arg|arg|...@dir"
  std::set<std::string> installed;     // programs found on the search path
  bool OpenUrl(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  bool OpenFile(const std::string& path) override {
    opened.push_back("file:" + path);
    return true;
  }
  // A name counts as installed only when a test has put it in installed, and it is then found at
  // /usr/bin/ plus the name, the prefix the tests expect in started.
  std::string FindProgram(const std::string& name) override {
    return installed.count(name) ? "/usr/bin/" + name : "";
  }
  // For example, program "/usr/bin/xterm" with args {"-e","tail"} and an empty dir gives
  // "/usr/bin/xterm|-e|tail@".
  bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& dir) override {
    std::string s = program;
    for (const auto& a : args) s += "|" + a;
    started.push_back(s + "@" + dir);
    return true;
  }
};

// One captured message box; flags is compared against combinations of the gui::MB_ constants.
struct Box {
  std::string text;
  std::string caption;
  unsigned flags;
};

class ActionsTest : public ::testing::Test {
 protected:
  // The process id in root_ keeps parallel runs apart, and remove_all first clears anything a
  // previous run left behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("console_actions_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "console folder");
    setenv("KESTREL_SERVICE_ROOT", (root_ / "services").c_str(), 1);
    setenv("KESTREL_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    // With ODBCSYSINI unset, the data-source file falls back to /etc/odbc.ini, as the desktop test
    // expects.
    unsetenv("ODBCSYSINI");
    manager_ = platform::CreateServiceManager();
    actions_ = std::make_unique<ServiceActions>(*manager_, desktop_);
    // The console "runs" from a folder with a blank, beside its relay.
    actions_->SetExecutablePathProvider([this](std::string& path) {
      // The relay is looked for beside this path, so the install test expects mobrelay in the same
      // folder; the blank in the folder name checks that paths with spaces pass through whole.
      path = (root_ / "console folder" / "GatewayConsole").string();
      return 0;
    });
    // No real dialog opens; each box is kept in boxes_, and its answer is whatever the test put in
    // answer_.
    gui::SetMessageBoxHook([this](QWidget*, const QString& text, const QString& caption, unsigned flags) {
      boxes_.push_back({text.toStdString(), caption.toStdString(), flags});
      return answer_;
    });
  }
  void TearDown() override {
    gui::SetMessageBoxHook({});
    platform::ServiceStatus st;
    // A test that leaves the relay running would otherwise leave its process alive after the
    // folder is gone.
    if (manager_->Query(kServiceName, st) == 0 && st.state != ServiceState::Stopped) {
      manager_->Stop(kServiceName, 10000);
    }
    // Undo read-only folders so that everything can go.
    for (auto& e : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
    unsetenv("KESTREL_SERVICE_ROOT");
    unsetenv("KESTREL_REGISTRY_ROOT");
  }

  ServiceState State() {
    platform::ServiceStatus st;
    manager_->Query(kServiceName, st);
    return st.state;
  }
  // Starting and stopping do not finish within the click, so the state is polled every 100 ms.
  bool WaitFor(ServiceState want) {
    for (int i = 0; i < 300; ++i) {  // up to 30 s
      if (State() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // An empty Box when nothing was shown lets a comparison of its text fail instead of reading past
  // an empty vector.
  Box LastBox() { return boxes_.empty() ? Box{} : boxes_.back(); }

  fs::path root_;
  std::unique_ptr<platform::ServiceManager> manager_;
  RecordingDesktop desktop_;
  std::unique_ptr<ServiceActions> actions_;
  std::vector<Box> boxes_;
  // What the message-box hook answers; the stop tests switch it to IDNO or IDYES.
  int answer_ = gui::IDOK;
};

}  // namespace

// Each click shows exactly one box: failures use MB_ICONINFORMATION and put the manager's result
// code in the text, while successes use MB_OK.
TEST_F(ActionsTest, InstallAndUninstallReportTheirOutcome) {
  actions_->OnHotElementClick("cmpp_deinstall");
  // Removing before anything is installed fails, and the manager's code appears unchanged in the
  // text.
  EXPECT_EQ(LastBox().text, "卸载服务失败, 错误码: 1060!");
  EXPECT_EQ(LastBox().flags, gui::MB_ICONINFORMATION);
  EXPECT_EQ(LastBox().caption, "GatewayConsole");

  actions_->OnHotElementClick("cmpp_install");
  EXPECT_EQ(LastBox().text, "安装服务成功！");
  EXPECT_EQ(LastBox().flags, gui::MB_OK);
  EXPECT_EQ(State(), ServiceState::Stopped);
  // The relay beside the console, its folder's blank kept, started with "run".
  std::ifstream conf(root_ / "services" / "mobrelay" / "service.conf");
  std::stringstream text;
  text << conf.rdbuf();
  EXPECT_NE(text.str().find("exec=" + (root_ / "console folder" / "mobrelay").string() + "\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("arg=run\n"), std::string::npos);
  EXPECT_NE(text.str().find("display=mobrelay\n"), std::string::npos);

  actions_->OnHotElementClick("cmpp_install");
  // A second install of the same service fails with a different code from the manager.
  EXPECT_EQ(LastBox().text, "安装服务失败, 错误码: 1073!");
  EXPECT_EQ(LastBox().flags, gui::MB_ICONINFORMATION);

  actions_->OnHotElementClick("cmpp_deinstall");
  EXPECT_EQ(LastBox().text, "卸载服务成功！");
  EXPECT_EQ(LastBox().flags, gui::MB_OK);
  EXPECT_EQ(State(), ServiceState::NotInstalled);

  // Without the console's own path nothing is installed.
  actions_->SetExecutablePathProvider([](std::string&) { return 2; });
  // When the provider fails, its own result (2 here) is reported, and the manager is not asked to
  // install anything.
  actions_->OnHotElementClick("cmpp_install");
  EXPECT_EQ(LastBox().text, "服务安装失败, 错误码: 2!");
  EXPECT_EQ(State(), ServiceState::NotInstalled);
  EXPECT_EQ(boxes_.size(), 5u);
}

// The stub fails every call with 5, and that code reaches the box unchanged for both install and
// remove.
TEST_F(ActionsTest, InstallWithoutTheRightShowsAccessDenied) {
  console_test::StubServiceManager stub;
  stub.result = 5;
  ServiceActions actions(stub, desktop_);
  actions.OnHotElementClick("cmpp_install");
  EXPECT_EQ(LastBox().text, "安装服务失败, 错误码: 5!");
  actions.OnHotElementClick("cmpp_deinstall");
  EXPECT_EQ(LastBox().text, "卸载服务失败, 错误码: 5!");
}

TEST_F(ActionsTest, StartsAndStopsOnlyWhenTheStopIsConfirmed) {
  // Links the relay name beside the console to FAKE_RELAY, so the installed service has a program
  // that keeps running until it is stopped.
  fs::create_symlink(FAKE_RELAY, root_ / "console folder" / "mobrelay");
  actions_->OnHotElementClick("cmpp_install");
  ASSERT_EQ(LastBox().text, "安装服务成功！");
  boxes_.clear();

  actions_->OnHotElementClick("cmpp_start");
  ASSERT_TRUE(WaitFor(ServiceState::Running));
  EXPECT_TRUE(boxes_.empty());  // a start reports nothing

  answer_ = gui::IDNO;
  // Each stop asks a yes/no question first; with IDNO the service is left running.
  actions_->OnHotElementClick("cmpp_stop");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(LastBox().text, "停止服务?");
  EXPECT_EQ(LastBox().flags, gui::MB_YESNO | gui::MB_ICONQUESTION);
  EXPECT_EQ(State(), ServiceState::Running);

  answer_ = gui::IDYES;
  actions_->OnHotElementClick("cmpp_stop");
  EXPECT_EQ(boxes_.size(), 2u);
  EXPECT_TRUE(WaitFor(ServiceState::Stopped));
  // Stopping a stopped service asks again; its failure is not reported.
  actions_->OnHotElementClick("cmpp_stop");
  EXPECT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(State(), ServiceState::Stopped);
}

TEST_F(ActionsTest, ConfigPageOpensOnThePortOfTheSettings) {
  const std::string key = "SOFTWARE\\kestrelsoft\\mobrelay\\CurrentVersion\\Parameters";
  actions_->OnHotElementClick("cmpp_conf");  // no key at all
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, key, k), 0);
  actions_->OnHotElementClick("cmpp_conf");  // key without the value
  ASSERT_EQ(k.SetValue(reg::Value::Dword("HTTPPort", 0)), 0);
  actions_->OnHotElementClick("cmpp_conf");
  ASSERT_EQ(k.SetValue(reg::Value::Dword("HTTPPort", 8080)), 0);
  actions_->OnHotElementClick("cmpp_conf");
  EXPECT_EQ(desktop_.opened, (std::vector<std::string>{"http://localhost:8900", "http://localhost:8900",
                                                       "http://localhost:8900", "http://localhost:8080"}));
  EXPECT_TRUE(boxes_.empty());

  // The name decides the default, whatever its case; other services have none.
  EXPECT_EQ(ServiceActions::ConfigPagePort("MobRelay"), 8080u);
  EXPECT_EQ(ServiceActions::ConfigPagePort("other"), 0u);

  // Whoever may not open the key with full access gets the default port.
  const std::string folder = k.Folder();
  k.Close();
  // With the values file and its folder read-only, the key cannot be opened with full access, so
  // the stored 8080 is not read.
  fs::permissions(folder + "/.values", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(ServiceActions::ConfigPagePort("mobrelay"), 8900u);
}

// The log needs a terminal: x-terminal-emulator is used when both are present, and xterm when only
// it is. The ODBC administrator Q5 is preferred over Q4. Without either, the data-source file in
// ODBCSYSINI (or /etc when unset) is opened. Programs are started with an empty folder.
TEST_F(ActionsTest, LogViewerAndDataSourcesUseWhatTheDesktopHas) {
  actions_->OnHotElementClick("cmpp_taillog");  // no terminal: nothing happens
  actions_->OnHotElementClick("cmpp_datasource");  // no administrator: the data source file
  desktop_.installed = {"xterm"};
  actions_->OnHotElementClick("cmpp_taillog");
  desktop_.installed = {"xterm", "x-terminal-emulator", "ODBCManageDataSourcesQ4"};
  actions_->OnHotElementClick("cmpp_taillog");
  actions_->OnHotElementClick("cmpp_datasource");
  desktop_.installed.insert("ODBCManageDataSourcesQ5");
  actions_->OnHotElementClick("cmpp_datasource");
  desktop_.installed.clear();
  setenv("ODBCSYSINI", "/opt/odbc", 1);
  actions_->OnHotElementClick("cmpp_datasource");
  unsetenv("ODBCSYSINI");

  EXPECT_EQ(desktop_.started, (std::vector<std::string>{
                                  "/usr/bin/xterm|-e|tail|-f|mobrelay.log@",
                                  "/usr/bin/x-terminal-emulator|-e|tail|-f|mobrelay.log@",
                                  "/usr/bin/ODBCManageDataSourcesQ4@",
                                  "/usr/bin/ODBCManageDataSourcesQ5@",
                              }));
  EXPECT_EQ(desktop_.opened, (std::vector<std::string>{"file:/etc/odbc.ini", "file:/opt/odbc/odbc.ini"}));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ActionsTest, OtherIdsDoNothing) {
  console_test::StubServiceManager stub;
  ServiceActions actions(stub, desktop_);
  desktop_.installed = {"x-terminal-emulator", "ODBCManageDataSourcesQ5"};
  // Ids must match exactly: case, trailing blanks, prefixes and longer names all act on nothing.
  for (const char* id : {"", "CMPP_START", "cmpp_start ", "cmpp", "ButtonOK", "memoryLoad", "cmpp_startx"})
    actions.OnHotElementClick(id);
  EXPECT_TRUE(stub.calls.empty());
  EXPECT_TRUE(desktop_.opened.empty());
  EXPECT_TRUE(desktop_.started.empty());
  EXPECT_TRUE(boxes_.empty());
  // The seven that act.
  answer_ = gui::IDYES;
  // The stop is confirmed with IDYES, so all four calls reach the stub; the stop waits 0 ms, and
  // the install entry is not compared.
  for (const char* id : {"cmpp_start", "cmpp_stop", "cmpp_install", "cmpp_deinstall"}) actions.OnHotElementClick(id);
  ASSERT_EQ(stub.calls.size(), 4u);
  EXPECT_EQ(stub.calls[0], "start mobrelay");
  EXPECT_EQ(stub.calls[1], "stop mobrelay 0");
  EXPECT_EQ(stub.calls[3], "remove mobrelay");
}

// CRegistryPath starts on HKEY_CURRENT_USER with lazy write; a failed OpenPath keeps the last path
// that opened.
TEST_F(ActionsTest, RegistryPathKeepsItsPathOnlyWhenTheKeyOpens) {
  CRegistryPath path;
  EXPECT_EQ(path.Root(), reg::HKEY_CURRENT_USER);
  EXPECT_TRUE(path.LazyWrite());
  path.SetRoot(reg::HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(path.OpenPath("Software\\kestrelsoft\\none", false));
  EXPECT_EQ(path.LastError(), reg::error::kFileNotFound);
  EXPECT_EQ(path.Path(), "");
  ASSERT_TRUE(path.OpenPath("Software\\kestrelsoft\\made", true));
  EXPECT_EQ(path.Path(), "Software\\kestrelsoft\\made");
  EXPECT_FALSE(path.OpenPath("Software\\kestrelsoft\\none", false));
  EXPECT_EQ(path.Path(), "Software\\kestrelsoft\\made");

  reg::Key k;
  ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "Software\\kestrelsoft\\made", reg::KEY_ALL_ACCESS, k), 0);
  ASSERT_EQ(k.SetValues({reg::Value::Dword("n", 77), reg::Value::String("long", "8080"),
                         reg::Value::String("s", "a")}),
            0);
  EXPECT_EQ(path.ReadNumber(1, "n"), 77u);
  EXPECT_EQ(path.ReadNumber(1, "missing"), 1u);
  // With its terminator, "8080" is five bytes, more than the number holds, so the default 1 comes
  // back.
  EXPECT_EQ(path.ReadNumber(1, "long"), 1u);      // five bytes do not fit the number
  // "a" and its terminator are two bytes; they fit the number and give 0x61.
  EXPECT_EQ(path.ReadNumber(1, "s"), 0x61u);      // the bytes, whatever the type

  EXPECT_TRUE(path.OpenPath("", false));
  EXPECT_EQ(path.Path(), "");
  path.SetLazyWrite(false);
  // Reset restores both the root and lazy write, after the root and lazy write were both changed.
  path.Reset();
  EXPECT_EQ(path.Root(), reg::HKEY_CURRENT_USER);
  EXPECT_TRUE(path.LazyWrite());
}
