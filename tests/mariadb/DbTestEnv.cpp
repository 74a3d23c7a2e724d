/*
 * Locates the fixture's private MariaDB server and makes per-test databases on it.
 * DbTestEnvironment reads the settings from the environment once and caches them under g_envMutex;
 * before that it fills any missing variables from the fixture's env.sh. ConnectionStringFor and
 * ScratchDatabase both build on those settings. ScratchDatabase runs the fixture script through
 * bash to create and drop its database, and repoints ODBCINI at that database's own odbc.ini.
 */
#include "tests/mariadb/DbTestEnv.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

// Passed to posix_spawnp so the script inherits this process's environment, including any ODBCINI
// set below.
extern char** environ;

namespace kestrel_test {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads `export NAME=value` lines of the fixture's env.sh (values written
// with printf %q; the fixture's values need no unquoting beyond that).
void LoadEnvFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "export ";
    if (line.rfind(prefix, 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(prefix.size(), eq - prefix.size());
    std::string raw = line.substr(eq + 1), value;
    // A backslash keeps the next character literally and bare single quotes are dropped: raw 'a
    // b'\'c becomes a b'c.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[++i];
      } else if (raw[i] != '\'') {
        value += raw[i];
      }
    }
    // Variables already set, such as those CTest passes, win over the file.
    if (!std::getenv(name.c_str())) setenv(name.c_str(), value.c_str(), 0);
  }
}

int RunScript(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string bash = "bash";
  argv.push_back(bash.data());
  // argv needs non-const char pointers, so it points into this copy, which outlives the spawn.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Retries until waitpid succeeds; -1 means the spawn failed or the script did not exit normally.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::mutex g_envMutex;

}  // namespace

const DbTestSettings& DbTestEnvironment() {
  static DbTestSettings settings;
  static bool loaded = false;
  std::lock_guard<std::mutex> g(g_envMutex);
  if (loaded) return settings;
  std::string dir = Env("KESTREL_MARIADB_DIR");
  if (dir.empty()) dir = KESTREL_MARIADB_DEFAULT_DIR;
  const std::string envFile = dir + "/env.sh";
  if (access(envFile.c_str(), R_OK) == 0) LoadEnvFile(envFile);
  settings.dir = dir;
  settings.dsn = Env("KESTREL_TEST_DSN");
  settings.user = Env("KESTREL_TEST_DB_USER");
  settings.password = Env("KESTREL_TEST_DB_PASSWORD");
  if (settings.dsn.empty() || settings.user.empty() || Env("ODBCINI").empty() ||
      access((dir + "/mariadbd.pid").c_str(), R_OK) != 0)
    throw std::runtime_error("no private MariaDB server in " + dir +
                             ": run the tests through ctest (fixture kestrel_mariadb) or start one with "
                             "tests/mariadb/mariadb-private.sh start " + dir);
  // Set only after every check passes, so a throw leaves it false and the next call tries again.
  loaded = true;
  return settings;
}

std::string ConnectionStringFor(const std::string& dsn) {
  const DbTestSettings& s = DbTestEnvironment();
  return "DSN=" + dsn + ";Uid=" + s.user + ";Pwd=" + s.password + ";";
}

ScratchDatabase::ScratchDatabase(const std::string& collation) {
  const DbTestSettings& s = DbTestEnvironment();
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates instances within one: the second in pid
  // 4321 is t4321_1.
  name_ = std::string("t").append(std::to_string(getpid())) + "_" + std::to_string(counter.fetch_add(1));
  std::vector<std::string> args = {KESTREL_MARIADB_SCRIPT, "newdb", s.dir, name_};
  if (!collation.empty()) args.push_back(collation);
  if (RunScript(args) != 0)
    throw std::runtime_error("could not make the scratch database " + name_);
  // Same lock as DbTestEnvironment, so the environment is not changed while it is being read
  // there.
  std::lock_guard<std::mutex> g(g_envMutex);
  setenv("ODBCINI", (s.dir + "/scratch/" + name_ + ".odbc.ini").c_str(), 1);
}

ScratchDatabase::~ScratchDatabase() {
  const DbTestSettings& s = DbTestEnvironment();
  RunScript({KESTREL_MARIADB_SCRIPT, "dropdb", s.dir, name_});
}

}  // namespace kestrel_test
