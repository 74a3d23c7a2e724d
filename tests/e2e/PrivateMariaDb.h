// A MariaDB server of one test's own (tests/mariadb/mariadb-private.sh), for
// the test that stops and starts the database under the running service:
// stopping the shared fixture server would disturb every other test.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/e2e/ChildProcess.h"

namespace e2e {

class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(std::string folder);
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // A fresh server with the schema, a DSN and a test account.
  bool Start(std::string* error);
  // Stops the server (SIGTERM, clean shutdown) and waits until it is gone.
  bool Stop(std::string* error);
  // Starts it again on the same data, port and socket.
  bool Restart(std::string* error);
  // SIGKILL to the server, as a crash would; Restart brings it back.
  bool Kill(std::string* error);

  const std::string& Dsn() const { return dsn_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  std::string ConnectionString() const { return "DSN=" + dsn_ + ";Uid=" + user_ + ";Pwd=" + password_ + ";"; }
  // ODBCINI=... and ODBCSYSINI=... for a process that uses the DSN.
  std::string OdbcIniEntry() const { return "ODBCINI=" + folder_ + "/odbc.ini"; }
  std::string OdbcSysIniEntry() const { return "ODBCSYSINI=" + folder_; }

 private:
  bool RunScript(const std::string& verb, std::string* error);
  bool WaitAccepting(std::string* error);
  pid_t ServerPid() const;

  std::string folder_;
  std::string dsn_ = "e2e_private";
  std::string user_ = "kestrel";
  std::string password_;
  std::string sock_;
  std::string port_;
  bool started_ = false;
  std::unique_ptr<ChildProcess> restarted_;  // the server once this test has started it again
};

}  // namespace e2e
