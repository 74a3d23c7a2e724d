/*
 * Checks the systemd backend in two parts. First, the text that SystemdUnitText and
 * SystemdExecWord produce, compared with the packaged unit and with escaping cases. Second,
 * SystemdServiceManager running against a temporary unit folder, with a runner that records each
 * systemctl call and answers "show" with state text the test sets. Query and Remove derive their
 * results from the answered LoadState, ActiveState and MainPID together with the unit files in
 * that folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/systemd_service_manager.h"

using namespace platform;
namespace se = platform::service_error;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The package's unit is what install writes, plus the service user and the
// confinement that only the package can set up (the user, its folders).
TEST(SystemdUnit, PackagedUnitIsWhatInstallWrites) {
  // The leading newline lets the first line of the file match the "\n" + line + "\n" pattern too.
  const std::string packaged = "\n" + ReadFile(PACKAGED_UNIT);
  std::istringstream written(SystemdUnitText("mobrelay", "/opt/kestrelsoft/mobrelay/mobrelay", {"run"}));
  size_t at = 0;
  for (std::string line; std::getline(written, line);) {
    // Blank and comment lines may differ between the two files.
    if (line.empty() || line[0] == '#') continue;
    // Each search starts at the end of the previous match, so the lines must appear in the same
    // order. For example, if "Type=exec" (9 characters) is found at 10, at becomes 20, the newline
    // after it, and the next search begins at 19.
    const size_t found = packaged.find("\n" + line + "\n", at == 0 ? 0 : at - 1);
    EXPECT_NE(found, std::string::npos) << line;  // in the same order
    if (found != std::string::npos) at = found + line.size() + 1;
  }
  // Present only in the packaged unit: the service user and the confinement settings.
  for (const char* line : {"\nUser=mobrelay\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n", "\nCapabilityBoundingSet=\n"})
    EXPECT_NE(packaged.find(line), std::string::npos) << line;
  // Pins the concrete values install writes, so a change to SystemdUnitText shows here even when
  // the packaged file changes with it.
  for (const char* line : {"\nDescription=mobrelay\n", "\nType=exec\n", "\nExecStart=/opt/kestrelsoft/mobrelay/mobrelay run\n",
                           "\nWorkingDirectory=/opt/kestrelsoft/mobrelay\n", "\nRestart=on-failure\n",
                           "\nKillSignal=SIGTERM\n", "\nTimeoutStopSec=90\n", "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(packaged.find(line), std::string::npos) << line;
  }
}

TEST(SystemdUnit, ValuesAreEscapedForTheUnitSyntax) {
  struct Case {
    std::string word, written;
  } cases[] = {{"run", "run"},
               {"/opt/a-b_c.d/x+y:z,w=v@u", "/opt/a-b_c.d/x+y:z,w=v@u"},
               {"100%", "100%%"},
               {"$HOME", "$$HOME"},
               {"a b", "\"a b\""},
               {"a\"b\\c", "\"a\\\"b\\\\c\""},
               {"it's", "\"it's\""},
               {";", "\";\""},
               {"", "\"\""},
               {"$(id) 5%", "\"$$(id) 5%%\""}};
  for (const Case& c : cases) EXPECT_EQ(SystemdExecWord(c.word), c.written) << c.word;

  std::string unit = SystemdUnitText("Relay 100%", "/opt/my relay/mobrelay", {"run", "--x=$y"});
  EXPECT_NE(unit.find("\nDescription=Relay 100%%\n"), std::string::npos) << unit;
  // The executable is quoted as one ExecStart word, and "$y" inside an argument is doubled.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/my relay/mobrelay\" run --x=$$y\n"), std::string::npos) << unit;
  // WorkingDirectory takes the folder as it stands, blank included, without quotes.
  EXPECT_NE(unit.find("\nWorkingDirectory=/opt/my relay\n"), std::string::npos) << unit;
}

// A stand-in for systemctl: answers "show" with the state the test sets and records every call.
struct FakeSystemctl {
  // The default answer describes a unit systemd does not know.
  std::string show = "LoadState=not-found\nActiveState=inactive\nMainPID=0\n";
  std::vector<std::string> calls;

  SystemdServiceManager::CommandRunner Runner() {
    return [this](const std::vector<std::string>& argv, std::string& output) {
      std::string call;
      // Joins argv from index 1, dropping the program name, so a call is recorded as, for example,
      // "daemon-reload".
      for (size_t i = 1; i < argv.size(); ++i) call += (i > 1 ? " " : "") + argv[i];
      calls.push_back(call);
      // Only "show" gets output, and every call exits with 0.
      output = argv.size() > 1 && argv[1] == "show" ? show : "";
      return 0;
    };
  }
};

class SystemdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrel-units-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The runner captures fake_ by address. manager_ is declared after fake_, so it is destroyed
    // first and never calls into a destroyed fake.
    manager_ = std::make_unique<SystemdServiceManager>(dir_, fake_.Runner());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  FakeSystemctl fake_;
  std::unique_ptr<SystemdServiceManager> manager_;
};

TEST_F(SystemdManagerTest, InstallWritesTheUnitAndReloads) {
  ASSERT_EQ(manager_->Install("mobrelay", "mobrelay", "/srv/relay/mobrelay", {"run"}), 0) << manager_->LastMessage();
  std::string path = dir_ + "/mobrelay.service";
  // The file holds exactly the generated text, with mode 0644, and a daemon-reload follows the
  // write.
  EXPECT_EQ(ReadFile(path), SystemdUnitText("mobrelay", "/srv/relay/mobrelay", {"run"}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(fake_.calls.back(), "daemon-reload");
  // Only the unit file remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp file left
  // Without SetRunAs, no User= line is written, so the service runs under the caller's account.
  EXPECT_EQ(ReadFile(path).find("User="), std::string::npos) << "the caller's account";

  // Registered to run as the package's user: the unit says so.
  manager_->SetRunAs("mobrelay");
  ASSERT_EQ(manager_->Install("relay2", "relay2", "/srv/relay/mobrelay", {"run"}), 0) << manager_->LastMessage();
  EXPECT_NE(ReadFile(dir_ + "/relay2.service").find("\nUser=mobrelay\n"), std::string::npos);
  EXPECT_EQ(manager_->Location("relay2"), dir_ + "/relay2.service");

  // The fake still answers not-found here, so kExists must come from the unit file already in the
  // folder.
  EXPECT_EQ(manager_->Install("mobrelay", "mobrelay", "/srv/relay/mobrelay", {"run"}), se::kExists);
  EXPECT_EQ(manager_->Install("bad name", "x", "/srv/x", {}), se::kInvalidName);
  // A display name ending in a backslash is refused, and so is a relative executable path.
  EXPECT_EQ(manager_->Install("x", "x\\", "/srv/x", {}), se::kInvalidParameter);
  EXPECT_EQ(manager_->Install("x", "x", "relative/x", {}), se::kInvalidParameter);
}

TEST_F(SystemdManagerTest, StatesFromSystemctlShow) {
  struct Case {
    std::string load, active;
    int rc;
    ServiceState state;
    int pid;
  } cases[] = {{"loaded", "active", 0, ServiceState::Running, 42},
               {"loaded", "reloading", 0, ServiceState::Running, 42},
               {"loaded", "activating", 0, ServiceState::StartPending, 42},
               {"loaded", "deactivating", 0, ServiceState::StopPending, 42},
               {"loaded", "inactive", 0, ServiceState::Stopped, 0},
               {"loaded", "failed", 0, ServiceState::Stopped, 0},
               {"not-found", "inactive", se::kDoesNotExist, ServiceState::NotInstalled, 0},
               {"not-found", "active", 0, ServiceState::Running, 42}};  // removed, still running
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load + "/" + c.active);
    // The keys come in a different order than in the default answer, so parsing goes by key, not
    // by position.
    fake_.show = "MainPID=42\nActiveState=" + c.active + "\nLoadState=" + c.load + "\n";
    ServiceStatus s;
    EXPECT_EQ(manager_->Query("mobrelay", s), c.rc);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.pid, c.pid);
  }
  // Output without the expected keys gives kInternalError, and the output itself is passed on in
  // LastMessage.
  fake_.show = "Failed to connect to bus\n";
  ServiceStatus s;
  EXPECT_EQ(manager_->Query("mobrelay", s), se::kInternalError);
  EXPECT_NE(manager_->LastMessage().find("Failed to connect to bus"), std::string::npos);
}

TEST_F(SystemdManagerTest, RemoveOfARunningUnitMarksItForDeletion) {
  EXPECT_EQ(manager_->Remove("mobrelay"), se::kDoesNotExist);
  ASSERT_EQ(manager_->Install("mobrelay", "mobrelay", "/srv/relay/mobrelay", {"run"}), 0);
  // Removing a running unit still deletes its file and reloads, returning 0.
  fake_.show = "LoadState=loaded\nActiveState=active\nMainPID=42\n";
  EXPECT_EQ(manager_->Remove("mobrelay"), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/mobrelay.service"));
  EXPECT_EQ(fake_.calls.back(), "daemon-reload");
  // systemd now reports the unit as not found but still running.
  fake_.show = "LoadState=not-found\nActiveState=active\nMainPID=42\n";
  EXPECT_EQ(manager_->Install("mobrelay", "mobrelay", "/srv/relay/mobrelay", {"run"}), se::kMarkedForDelete);
  EXPECT_EQ(manager_->Remove("mobrelay"), se::kMarkedForDelete);
  // A unit that systemd loads from elsewhere is not ours to remove.
  fake_.show = "LoadState=loaded\nActiveState=inactive\nMainPID=0\n";
  EXPECT_EQ(manager_->Remove("mobrelay"), se::kAccessDenied);
  EXPECT_EQ(manager_->Install("mobrelay", "mobrelay", "/srv/relay/mobrelay", {"run"}), se::kExists);
}

}  // namespace
