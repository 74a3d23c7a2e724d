// Test access to the private MariaDB server of the kestrel_mariadb fixture:
// its DSN and test account, and scratch databases that carry the project's
// schema, one per test, so tests running in parallel never share rows.
#pragma once
#include <string>

namespace kestrel_test {

struct DbTestSettings {
  std::string dir;       // the fixture folder
  std::string dsn;       // DSN of the fixture's main database
  std::string user;
  std::string password;
};

// The fixture's settings from the environment (filled from the fixture's
// env.sh when run outside CTest). Throws std::runtime_error, saying how to
// start the server, when no server is set up.
const DbTestSettings& DbTestEnvironment();

// "DSN=%s;Uid=%s;Pwd=%s;" for a DSN with the test account.
std::string ConnectionStringFor(const std::string& dsn);

// A database of its own with the schema loaded, dropped again by the
// destructor. Its DSN (same name) is usable in this process: ODBCINI is
// pointed at a file that holds it beside the fixture's DSN. Throws
// std::runtime_error when it cannot be made. A collation, when given,
// becomes the database's default, as on a server whose default it is.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& collation = "");
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Dsn() const { return name_; }
  std::string ConnectionString() const { return ConnectionStringFor(name_); }

 private:
  std::string name_;
};

}  // namespace kestrel_test
