/*
 * Drives BuiltinServiceManager through real daemon processes, each test working in its own
 * temporary folder whose "services" subfolder is the store. Each test installs the test daemon
 * with a marker file as its first argument. The daemon appends its folder, arguments, "started
 * <pid>" and "stopped <pid>" to the marker, and the tests poll that file to confirm what the
 * manager did. TearDown kills any process still named in a pid file under the folder, then deletes
 * the folder. The last two tests check the factory's choice of backend and the state and result
 * texts without a fixture.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/service/builtin_service_manager.h"
#include "platform/service/process_util.h"

using namespace platform;
namespace se = platform::service_error;
namespace fs = std::filesystem;

namespace {

// Generous for a daemon that stops on SIGTERM; the timeout test passes its own short value
// instead.
constexpr unsigned kStopWaitMs = 10000;

// Polls every 10 ms until the condition holds. It returns false once 10 seconds have passed
// without the condition being rechecked at the deadline. The daemon writes its marker on its own
// schedule, so a single read could come too early.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A missing or unreadable file reads as an empty string, so polling before the daemon first writes
// simply finds nothing yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BuiltinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the real folder name.
    char pattern[] = "/tmp/kestrel-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    // mkdtemp creates the folder with mode 0700.
    chmod(tmp_.c_str(), 0755);  // lets an unprivileged child reach the store
    root_ = tmp_ + "/services";  // not there yet: install creates it
    // Blanks and shell characters in the path prove that no shell sees it.
    marker_ = tmp_ + "/mark er;$(touch pwned)'.txt";
    manager_ = std::make_unique<BuiltinServiceManager>(root_);
  }

  void TearDown() override {
    // A failed test must not leave its daemons behind.
    std::error_code ec;
    for (auto& entry : fs::recursive_directory_iterator(tmp_, ec)) {
      if (entry.path().filename() != "pid") continue;
      service_detail::ProcessIdentity p;
      // A pid file holds "<pid> <start time>", and a pid is only taken as the service's process
      // when its start time matches, so a recycled id is left alone.
      std::ifstream(entry.path()) >> p.pid >> p.startTime;
      // StalePidFileReadsAsStopped writes the test's own pid into a pid file, so that entry must
      // be skipped here.
      if (p.pid != getpid() && service_detail::ProcessIsAlive(p)) kill(p.pid, SIGKILL);
    }
    fs::remove_all(tmp_, ec);
  }

  // The marker goes first because the daemon reads it as argv[1]. Extra words follow, so
  // "--ignore-term" lands in argv[2], where the daemon looks for it.
  int InstallDaemon(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{marker_};
    args.insert(args.end(), extra.begin(), extra.end());
    return manager_->Install(name, "Test " + name, SERVICE_TEST_DAEMON, args);
  }

  // EXPECT rather than ASSERT, so a wrong code is reported together with LastMessage and the
  // status is still returned to the caller.
  ServiceStatus Status(const std::string& name, int expectRc = 0) {
    ServiceStatus s;
    EXPECT_EQ(manager_->Query(name, s), expectRc) << manager_->LastMessage();
    return s;
  }

  bool MarkerHas(const std::string& line) {
    // The trailing newline anchors the match, so "started 12" is not found inside "started 123".
    return WaitFor([&] { return ReadFile(marker_).find(line + "\n") != std::string::npos; });
  }

  std::string tmp_, root_, marker_;
  std::unique_ptr<BuiltinServiceManager> manager_;
};

TEST_F(BuiltinServiceTest, FullLifeCycle) {
  ASSERT_EQ(InstallDaemon("mobrelay", {"run", "$HOME `id`"}), 0) << manager_->LastMessage();
  EXPECT_EQ(InstallDaemon("mobrelay"), se::kExists);
  ServiceStatus s = Status("mobrelay");
  EXPECT_EQ(s.state, ServiceState::Stopped);
  EXPECT_EQ(s.pid, 0);

  ASSERT_EQ(manager_->Start("mobrelay"), 0) << manager_->LastMessage();
  s = Status("mobrelay");
  EXPECT_EQ(s.state, ServiceState::Running);
  ASSERT_GT(s.pid, 0);
  EXPECT_EQ(kill(s.pid, 0), 0);
  ASSERT_TRUE(MarkerHas("started " + std::to_string(s.pid)));
  std::string trace = ReadFile(marker_);
  // The daemon's working folder must be the folder of its executable.
  EXPECT_NE(trace.find("cwd " + fs::path(SERVICE_TEST_DAEMON).parent_path().string() + "\n"), std::string::npos);
  EXPECT_NE(trace.find("arg run\narg $HOME `id`\n"), std::string::npos) << trace;
  EXPECT_FALSE(fs::exists(tmp_ + "/pwned"));
  // Detached: another session (whose leader has gone), not a child of the caller.
  EXPECT_NE(getsid(s.pid), getsid(0));
  // Its session id is not its own pid, so it is not the session leader.
  EXPECT_NE(getsid(s.pid), s.pid);
  // waitpid fails with -1 because the daemon is not a child of the test process.
  EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), -1);

  EXPECT_EQ(manager_->Start("mobrelay"), se::kAlreadyRunning);
  EXPECT_EQ(Status("mobrelay").pid, s.pid);

  EXPECT_EQ(manager_->Stop("mobrelay", kStopWaitMs), 0) << manager_->LastMessage();
  EXPECT_TRUE(MarkerHas("stopped " + std::to_string(s.pid)));
  s = Status("mobrelay");
  EXPECT_EQ(s.state, ServiceState::Stopped);
  EXPECT_EQ(s.pid, 0);
  // Stopping a service that is already stopped reports kNotActive rather than success.
  EXPECT_EQ(manager_->Stop("mobrelay", kStopWaitMs), se::kNotActive);

  // A stopped service starts again under a new process.
  ASSERT_EQ(manager_->Start("mobrelay"), 0);
  int second = Status("mobrelay").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(second)));
  EXPECT_EQ(manager_->Stop("mobrelay", kStopWaitMs), 0);

  EXPECT_EQ(manager_->Remove("mobrelay"), 0);
  EXPECT_FALSE(fs::exists(root_ + "/mobrelay"));
  EXPECT_EQ(manager_->Remove("mobrelay"), se::kDoesNotExist);
  EXPECT_EQ(manager_->Start("mobrelay"), se::kDoesNotExist);
  EXPECT_EQ(manager_->Stop("mobrelay", kStopWaitMs), se::kDoesNotExist);
  // After removal, every call reports kDoesNotExist, and Query also sets the state to
  // NotInstalled.
  EXPECT_EQ(Status("mobrelay", se::kDoesNotExist).state, ServiceState::NotInstalled);
}

TEST_F(BuiltinServiceTest, MissingServiceOnEmptyAndFilledStore) {
  // First pass: the store folder does not exist yet, since only Install creates it. Second pass:
  // the store holds one other service. Each call must give kDoesNotExist in both cases.
  for (bool filled : {false, true}) {
    if (filled) {
      ASSERT_EQ(InstallDaemon("other"), 0);
    }
    SCOPED_TRACE(filled ? "filled store" : "no store folder");
    EXPECT_EQ(manager_->Remove("absent"), se::kDoesNotExist);
    EXPECT_EQ(manager_->Start("absent"), se::kDoesNotExist);
    EXPECT_EQ(manager_->Stop("absent", 0), se::kDoesNotExist);
    EXPECT_EQ(Status("absent", se::kDoesNotExist).state, ServiceState::NotInstalled);
  }
}

TEST_F(BuiltinServiceTest, BadNamesAndParametersAreRefused) {
  // The empty name, path separators, blanks, a leading '-' or '.', shell characters, a newline,
  // non-ASCII text and a 65-character name are all refused by every call. The good list below
  // accepts 64 characters and a leading digit, so the limit sits at 64.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a/b", "a b", "-h", ".hidden", "a;b", "$(id)", "a\nb", "名字",
                                std::string(65, 'a')}) {
    SCOPED_TRACE(bad);
    ServiceStatus s;
    EXPECT_EQ(manager_->Install(bad, "x", SERVICE_TEST_DAEMON, {}), se::kInvalidName);
    EXPECT_EQ(manager_->Remove(bad), se::kInvalidName);
    EXPECT_EQ(manager_->Start(bad), se::kInvalidName);
    EXPECT_EQ(manager_->Stop(bad, 0), se::kInvalidName);
    EXPECT_EQ(manager_->Query(bad, s), se::kInvalidName);
  }
  for (const std::string& good : std::vector<std::string>{"mobrelay", "a.b-c_d", "9x", std::string(64, 'z')}) EXPECT_TRUE(IsValidServiceName(good));

  // The executable must be an absolute path without a newline, arguments may hold no newline, and
  // the display name may not be empty.
  EXPECT_EQ(manager_->Install("svc", "x", "service_test_daemon", {}), se::kInvalidParameter);
  EXPECT_EQ(manager_->Install("svc", "x", "/bin/sh\n-c", {}), se::kInvalidParameter);
  EXPECT_EQ(manager_->Install("svc", "x", SERVICE_TEST_DAEMON, {"a\nexec=/bin/sh"}), se::kInvalidParameter);
  EXPECT_EQ(manager_->Install("svc", "", SERVICE_TEST_DAEMON, {}), se::kInvalidParameter);
  // None of the refused installs left an entry behind.
  EXPECT_EQ(Status("svc", se::kDoesNotExist).state, ServiceState::NotInstalled);
}

TEST_F(BuiltinServiceTest, StalePidFileReadsAsStopped) {
  ASSERT_EQ(InstallDaemon("svc"), 0);
  // The child exits at once and is reaped, so its pid names no live process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  std::string pidFile = root_ + "/svc/pid";
  // A dead process, a live one with another start time (a recycled id), garbage.
  for (const std::string& content : std::vector<std::string>{std::to_string(gone) + " 1\n", std::to_string(getpid()) + " 1\n", "junk\n"}) {
    SCOPED_TRACE(content);
    std::ofstream(pidFile) << content;
    ServiceStatus s = Status("svc");
    EXPECT_EQ(s.state, ServiceState::Stopped);
    EXPECT_EQ(s.pid, 0);
    // Written again so Stop sees the same content, whatever Query did with the file.
    std::ofstream(pidFile) << content;
    EXPECT_EQ(manager_->Stop("svc", 1000), se::kNotActive);
  }
  std::ofstream(pidFile) << std::to_string(getpid()) << " 1\n";
  ASSERT_EQ(manager_->Start("svc"), 0) << manager_->LastMessage();
  ServiceStatus s = Status("svc");
  EXPECT_EQ(s.state, ServiceState::Running);
  EXPECT_NE(s.pid, getpid());
  ASSERT_TRUE(MarkerHas("started " + std::to_string(s.pid)));
  EXPECT_EQ(manager_->Stop("svc", kStopWaitMs), 0);
}

TEST_F(BuiltinServiceTest, StopThatRunsOutOfTimeStaysPending) {
  // With "--ignore-term" the daemon ignores SIGTERM, so only SIGKILL ends it.
  ASSERT_EQ(InstallDaemon("stubborn", {"--ignore-term"}), 0);
  ASSERT_EQ(manager_->Start("stubborn"), 0);
  int pid = Status("stubborn").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(pid)));

  // After a 200 ms wait without an exit, Stop returns kRequestTimeout and leaves the service
  // StopPending.
  EXPECT_EQ(manager_->Stop("stubborn", 200), se::kRequestTimeout);
  EXPECT_EQ(Status("stubborn").state, ServiceState::StopPending);
  // A stop already requested counts as success even with no wait, while Start stays refused until
  // the process is gone.
  EXPECT_EQ(manager_->Stop("stubborn", 0), 0);
  EXPECT_EQ(manager_->Start("stubborn"), se::kAlreadyRunning);

  kill(pid, SIGKILL);
  // The state turns Stopped once the killed process is gone, and a later Stop finds nothing to
  // stop.
  EXPECT_TRUE(WaitFor([&] { return Status("stubborn").state == ServiceState::Stopped; }));
  EXPECT_EQ(manager_->Stop("stubborn", 0), se::kNotActive);
  // The next start begins clean, without the old stop request.
  ASSERT_EQ(manager_->Start("stubborn"), 0);
  int next = Status("stubborn").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(next)));
  EXPECT_EQ(Status("stubborn").state, ServiceState::Running);
  kill(next, SIGKILL);
}

TEST_F(BuiltinServiceTest, StartFailuresReportTheSystemError) {
  // Install accepts an absolute path without checking that it exists, so each broken executable
  // only fails at Start.
  ASSERT_EQ(InstallDaemon("placeholder"), 0);  // creates the store
  std::string notExecutable = root_ + "/plain.txt";
  std::ofstream(notExecutable) << "not a program\n";
  chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string executable;
    int rc;
  } cases[] = {{root_ + "/missing-daemon", se::kFileNotFound},
               {"/nonexistent-folder/daemon", se::kFileNotFound},
               {notExecutable, se::kAccessDenied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    ASSERT_EQ(manager_->Install("broken", "broken", c.executable, {}), 0);
    EXPECT_EQ(manager_->Start("broken"), c.rc) << manager_->LastMessage();
    EXPECT_FALSE(manager_->LastMessage().empty());
    EXPECT_EQ(Status("broken").state, ServiceState::Stopped);
    // Removed after each case so the same name can be installed again.
    EXPECT_EQ(manager_->Remove("broken"), 0);
  }
}

TEST_F(BuiltinServiceTest, RemovedWhileRunningGoesOnceStopped) {
  ASSERT_EQ(InstallDaemon("svc"), 0);
  ASSERT_EQ(manager_->Start("svc"), 0);
  int pid = Status("svc").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(pid)));

  // Removing a running service returns 0 but keeps the entry Running with its pid. Until it stops,
  // Install, Start and Remove all answer kMarkedForDelete.
  EXPECT_EQ(manager_->Remove("svc"), 0);
  ServiceStatus s = Status("svc");
  EXPECT_EQ(s.state, ServiceState::Running);
  EXPECT_EQ(s.pid, pid);
  EXPECT_EQ(InstallDaemon("svc"), se::kMarkedForDelete);
  EXPECT_EQ(manager_->Start("svc"), se::kMarkedForDelete);
  EXPECT_EQ(manager_->Remove("svc"), se::kMarkedForDelete);

  // The stop completes the pending removal: the folder disappears and the name is free again.
  EXPECT_EQ(manager_->Stop("svc", kStopWaitMs), 0);
  EXPECT_EQ(Status("svc", se::kDoesNotExist).state, ServiceState::NotInstalled);
  EXPECT_FALSE(fs::exists(root_ + "/svc"));
  EXPECT_EQ(InstallDaemon("svc"), 0);
}

TEST_F(BuiltinServiceTest, ConcurrentStartsRunOneDaemon) {
  ASSERT_EQ(InstallDaemon("svc"), 0);
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (int& rc : results) {
    // Each thread uses a manager object of its own, so the store on disk is the only thing the
    // four share. Exactly one start may win.
    threads.emplace_back([&rc, this] { rc = BuiltinServiceManager(root_).Start("svc"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), se::kAlreadyRunning), 3);
  int pid = Status("svc").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(pid)));
  EXPECT_EQ(manager_->Stop("svc", kStopWaitMs), 0);
  std::string trace = ReadFile(marker_);
  size_t starts = 0;
  // The search resumes one character past each hit, counting every "started " line. A single line
  // proves that only one daemon ever ran.
  for (size_t at = trace.find("started "); at != std::string::npos; at = trace.find("started ", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u);
}

// The calls that change the store refuse a caller without write access, as
// they do for a user on the root-owned store; querying still works.
TEST_F(BuiltinServiceTest, CallerWithoutWriteAccessIsDenied) {
  ASSERT_EQ(InstallDaemon("svc"), 0);
  // A new manager is built inside the lambda so it runs with whatever ids the calling process has
  // at that moment.
  auto attempt = [this] {
    BuiltinServiceManager m(root_);
    ServiceStatus s;
    return std::vector<int>{m.Install("other", "other", SERVICE_TEST_DAEMON, {}), m.Remove("svc"), m.Start("svc"),
                            m.Stop("svc", 0), m.Query("svc", s), static_cast<int>(s.state)};
  };
  // All four changing calls are refused with kAccessDenied, while Query still succeeds and reports
  // Stopped.
  std::vector<int> expected{se::kAccessDenied, se::kAccessDenied, se::kAccessDenied, se::kAccessDenied, 0,
                            static_cast<int>(ServiceState::Stopped)};
  std::vector<int> got;
  if (geteuid() == 0) {
    // Root passes every permission check: the refusal is shown by an unprivileged child.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      // Drops to a non-root group and user before trying the calls. Exit codes 3 and 4 separate a
      // failed id change from a short write.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      std::vector<int> r = attempt();
      // The results go back as raw ints, so the parent must read exactly this many bytes.
      ssize_t n = write(pipeFds[1], r.data(), r.size() * sizeof(int));
      _exit(n == static_cast<ssize_t>(r.size() * sizeof(int)) ? 0 : 4);
    }
    close(pipeFds[1]);
    got.resize(expected.size());
    ssize_t n = read(pipeFds[0], got.data(), got.size() * sizeof(int));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(got.size() * sizeof(int)));
  } else {
    // Without root, clearing write permission on the store and on the service folder produces the
    // same refusal. Restoring 0755 afterwards lets the later calls and TearDown work.
    chmod(root_.c_str(), 0555);
    chmod((root_ + "/svc").c_str(), 0555);
    got = attempt();
    chmod((root_ + "/svc").c_str(), 0755);
    chmod(root_.c_str(), 0755);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Status("svc").state, ServiceState::Stopped);
  EXPECT_EQ(Status("other", se::kDoesNotExist).state, ServiceState::NotInstalled);
}

// A service registered to run as a user: root starts its daemon as that
// user; anyone else may start it only when it is that user already.
TEST_F(BuiltinServiceTest, RunsAsTheRegisteredUser) {
  const uid_t nobody = 65534;
  // Creates the marker beforehand so it can be opened to all users before the daemon, running as
  // the other user, appends to it.
  std::ofstream(marker_).flush();
  chmod(marker_.c_str(), 0666);  // the daemon writes it as that user
  // The run-as user is set before Install, which records it in service.conf.
  manager_->SetRunAs("nobody");
  // That user may not reach the build folder (a checkout in a private
  // folder): it runs a copy in the test's own folder, open to all.
  const std::string daemon = tmp_ + "/service_test_daemon";
  fs::copy_file(SERVICE_TEST_DAEMON, daemon, fs::copy_options::overwrite_existing);
  chmod(daemon.c_str(), 0755);
  ASSERT_EQ(manager_->Install("svc", "Test svc", daemon, {marker_}), 0) << manager_->LastMessage();
  EXPECT_NE(ReadFile(root_ + "/svc/service.conf").find("user=nobody\n"), std::string::npos);
  // Only root may start a service registered to another user, so without root the test ends once
  // the refusal and its message are checked.
  if (geteuid() != 0) {
    EXPECT_EQ(manager_->Start("svc"), se::kAccessDenied);
    EXPECT_NE(manager_->LastMessage().find("only root"), std::string::npos) << manager_->LastMessage();
    return;
  }
  ASSERT_EQ(manager_->Start("svc"), 0) << manager_->LastMessage();
  const int pid = Status("svc").pid;
  ASSERT_TRUE(MarkerHas("started " + std::to_string(pid)));
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::string ids = std::to_string(nobody) + "\t" + std::to_string(nobody) + "\t";
  // The first two fields of the Uid line in /proc/<pid>/status are the real and the effective uid.
  // Both must be the registered user's.
  EXPECT_NE(status.find("Uid:\t" + ids), std::string::npos) << status;
  EXPECT_NE(status.find("Gid:\t"), std::string::npos);
  // The real gid must not be root's group.
  EXPECT_EQ(status.find("Gid:\t0\t"), std::string::npos) << "no group of root kept";
  EXPECT_EQ(manager_->Stop("svc", kStopWaitMs), 0) << manager_->LastMessage();
  EXPECT_TRUE(MarkerHas("stopped " + std::to_string(pid)));

  // An unknown user is accepted at Install. The failure appears only at Start, as kInternalError
  // with a message saying the user does not exist.
  manager_->SetRunAs("no-such-user-here");
  ASSERT_EQ(InstallDaemon("ghost"), 0);
  EXPECT_EQ(manager_->Start("ghost"), se::kInternalError);
  EXPECT_NE(manager_->LastMessage().find("does not exist"), std::string::npos);
}

TEST(ServiceManagerFactory, ServiceRootSelectsTheBuiltInManager) {
  // The variable is removed right after the factory call, so no other test sees it. The trailing
  // slash is dropped, as Root() shows.
  setenv("KESTREL_SERVICE_ROOT", "/tmp/kestrel-svc-factory/", 1);
  std::unique_ptr<ServiceManager> m = CreateServiceManager();
  unsetenv("KESTREL_SERVICE_ROOT");
  auto* builtin = dynamic_cast<BuiltinServiceManager*>(m.get());
  ASSERT_NE(builtin, nullptr);
  EXPECT_STREQ(m->BackendName(), "built-in");
  EXPECT_EQ(builtin->Root(), "/tmp/kestrel-svc-factory");
}

TEST(ServiceTexts, StatesAndResults) {
  EXPECT_STREQ(ServiceStateName(ServiceState::StopPending), "stop pending");
  EXPECT_STREQ(ServiceStateName(ServiceState::NotInstalled), "not installed");
  EXPECT_EQ(ServiceResultText(1073), "The specified service already exists.");
  EXPECT_EQ(ServiceResultText(1060), "The specified service does not exist as an installed service.");
  // A code without a known text falls back to "Error <code>.".
  EXPECT_EQ(ServiceResultText(4242), "Error 4242.");
}

}  // namespace
