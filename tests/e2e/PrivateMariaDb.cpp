/*
 * Manages a private MariaDB server for one test. Start runs the helper script, which creates the
 * server, and reads its socket and port back from a state file. Stop and Kill signal the process
 * named in the pid file and poll until it has gone. Restart runs mariadbd directly as a child
 * process on the same data, and from then on Stop and Kill act on that child. The destructor stops
 * whichever server is running.
 */
#include "tests/e2e/PrivateMariaDb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "tests/e2e/TestSupport.h"

namespace e2e {
namespace {

// A value of the state file, written by the script with printf %q (the
// script's values need no unquoting beyond backslashes).
std::string StateValue(const std::string& state, const std::string& name) {
  std::istringstream in(state);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) != 0) continue;
    std::string raw = line.substr(name.size() + 1), out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) out += raw[++i];
      else if (raw[i] != '\'') out += raw[i];
    }
    return out;
  }
  return {};
}

std::string FindServer() {
  // Returns the first executable found in the list, or an empty string, which Restart reports as
  // an error.
  for (const char* p : {"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/sbin/mysqld", "/usr/local/sbin/mariadbd"})
    if (access(p, X_OK) == 0) return p;
  return {};
}

}  // namespace

PrivateMariaDb::PrivateMariaDb(std::string folder) : folder_(std::move(folder)) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The password has 24 characters taken from a 36-character set of lowercase letters and digits.
  for (int i = 0; i < 24; ++i) password_ += kChars[gen() % (sizeof kChars - 1)];
}

PrivateMariaDb::~PrivateMariaDb() {
  if (!started_) return;
  std::string ignored;
  // A restarted server is this object's own child, so it is stopped first and the script then
  // cleans up.
  if (restarted_ && restarted_->Running()) Stop(&ignored);
  RunScript("stop", &ignored);
}

bool PrivateMariaDb::RunScript(const std::string& verb, std::string* error) {
  ChildProcess script;
  ChildProcess::Options o;
  o.path = "/bin/bash";
  o.args = {KESTREL_MARIADB_SCRIPT, verb, folder_};
  o.env = {"KESTREL_TEST_DSN=" + dsn_, "KESTREL_TEST_DB_USER=" + user_, "KESTREL_TEST_DB_PASSWORD=" + password_};
  // Both streams go to one log file placed next to the folder, not inside it. That log becomes the
  // error text when the script fails.
  o.stdoutFile = folder_ + ".script.log";
  o.stderrFile = folder_ + ".script.log";
  if (!script.Start(o, error)) return false;
  int status = 0;
  // The script gets up to 180 s for each verb.
  if (!script.WaitExit(std::chrono::seconds(180), &status)) {
    *error = "mariadb-private.sh " + verb + " did not end";
    return false;
  }
  if (status != 0) {
    *error = "mariadb-private.sh " + verb + " failed: " + ReadFile(folder_ + ".script.log");
    return false;
  }
  return true;
}

bool PrivateMariaDb::Start(std::string* error) {
  std::filesystem::create_directories(folder_);
  // Set before the script runs, so the destructor still runs "stop" after a start that failed
  // partway.
  started_ = true;
  if (!RunScript("start", error)) return false;
  const std::string state = ReadFile(folder_ + "/state");
  sock_ = StateValue(state, "SOCK");
  port_ = StateValue(state, "PORT");
  if (sock_.empty() || port_.empty()) {
    *error = "no state file in " + folder_;
    return false;
  }
  return true;
}

pid_t PrivateMariaDb::ServerPid() const {
  const std::string text = ReadFile(folder_ + "/mariadbd.pid");
  // Returns -1 when the pid file is missing or empty; Stop and Kill treat any value of 0 or less
  // as no server.
  return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

bool PrivateMariaDb::Stop(std::string* error) {
  if (restarted_) {
    restarted_->Signal(SIGTERM);
    if (!restarted_->WaitExit(std::chrono::seconds(60))) {
      restarted_->Kill();
      *error = "the restarted server did not stop";
      return false;
    }
    // Once the restarted server has exited, later calls go back to the pid file.
    restarted_.reset();
    return true;
  }
  const pid_t pid = ServerPid();
  if (pid <= 0 || kill(pid, SIGTERM) != 0) {
    *error = "no server pid in " + folder_;
    return false;
  }
  // Not this process's child: it is gone once the pid no longer answers.
  if (!WaitUntil([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(60), 50ms)) {
    *error = "the server did not stop";
    return false;
  }
  return true;
}

bool PrivateMariaDb::Kill(std::string* error) {
  if (restarted_) {
    restarted_->Kill();
    restarted_.reset();
    return true;
  }
  const pid_t pid = ServerPid();
  if (pid <= 0 || kill(pid, SIGKILL) != 0) {
    *error = "no server pid in " + folder_;
    return false;
  }
  if (!WaitUntil([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30), 20ms)) {
    *error = "the server did not die";
    return false;
  }
  return true;
}

bool PrivateMariaDb::Restart(std::string* error) {
  const std::string server = FindServer();
  if (server.empty()) {
    *error = "mariadbd not found";
    return false;
  }
  // The options of mariadb-private.sh start, on the data it made.
  ChildProcess::Options o;
  o.path = server;
  o.args = {"--no-defaults"};
  // mariadbd refuses to run as root unless it is asked to with --user=root.
  if (getuid() == 0) o.args.push_back("--user=root");
  for (const std::string& a :
       {"--datadir=" + folder_ + "/data", "--tmpdir=" + folder_ + "/tmp", "--socket=" + sock_, "--port=" + port_, std::string("--bind-address=127.0.0.1"),
        "--pid-file=" + folder_ + "/mariadbd.pid", std::string("--skip-name-resolve"),
        "--log-error=" + folder_ + "/mariadbd.err", std::string("--character-set-server=utf8mb4"),
        std::string("--collation-server=utf8mb4_general_ci"), std::string("--innodb-buffer-pool-size=64M"),
        std::string("--innodb-log-file-size=16M"), std::string("--innodb-flush-log-at-trx-commit=2"),
        std::string("--skip-log-bin"), std::string("--max-connections=500"),
        std::string("--sql-mode=STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION")})
    o.args.push_back(a);
  // This replaces any earlier restarted server object.
  restarted_ = std::make_unique<ChildProcess>();
  if (!restarted_->Start(o, error)) return false;
  return WaitAccepting(error);
}

bool PrivateMariaDb::WaitAccepting(std::string* error) {
  const uint16_t port = static_cast<uint16_t>(std::atoi(port_.c_str()));
  // The wait ends as soon as the port answers or the process has ended. It counts as success only
  // if the process is still running at that point, so a server that exits early fails even when
  // the wait itself returned true.
  if (WaitUntil([&] { return PortAnswers(port) || !restarted_->Running() || restarted_->WaitExit(0ms); },
                std::chrono::seconds(90), 100ms) &&
      restarted_->Running())
    return true;
  *error = "the server did not come back on port " + port_ + ": " + ReadFile(folder_ + "/mariadbd.err");
  return false;
}

}  // namespace e2e
