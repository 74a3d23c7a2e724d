// The service manager for machines without systemd: one record folder per
// service under a root folder, the daemon started detached with a pid file.
#pragma once

#include <string>
#include <vector>

#include "platform/service/process_util.h"
#include "platform/service/service_manager.h"

namespace platform {

// Layout of <root>/<name>/:
//   service.conf    "display=", "exec=", one "arg=" line per argument and
//                   "user=" when the daemon runs as that account
//   pid             "<pid> <start time>" of the running daemon
//   stopping        present once a stop has been asked for
//   delete-pending  present when the service was removed while it ran
//   lock            serialises start, stop and remove between processes
//   output.log      the daemon's stdout and stderr of its last start
// Writing needs write access to the folders; querying only read access.
class BuiltinServiceManager : public ServiceManager {
 public:
  static constexpr const char* kDefaultRoot = "/var/lib/kestrelsoft/services";

  explicit BuiltinServiceManager(std::string root = kDefaultRoot);

  int Install(const std::string& name, const std::string& displayName, const std::string& executable,
              const std::vector<std::string>& arguments) override;
  int Remove(const std::string& name) override;
  int Start(const std::string& name) override;
  int Stop(const std::string& name, unsigned waitMs) override;
  int Query(const std::string& name, ServiceStatus& status) override;
  const char* BackendName() const override { return "built-in"; }
  std::string Location(const std::string& name) const override { return RecordDir(name); }

  const std::string& Root() const { return root_; }
  std::string RecordDir(const std::string& name) const { return root_ + "/" + name; }

 private:
  struct Record {
    std::string displayName;
    std::string executable;
    std::vector<std::string> arguments;
    std::string user;  // empty: the starting caller's account
  };

  // 0, or 1060 / 5 with the message set.
  int ReadRecord(const std::string& name, Record& record);
  bool ReadPid(const std::string& name, service_detail::ProcessIdentity& process) const;
  bool Exists(const std::string& dir, const char* file) const;
  int CheckWritable(const std::string& dir);
  int Fail(int code, std::string message);
  // Removes the pid and stop files of a daemon that has ended; deletes the
  // record when the service was removed meanwhile. True when it deleted it.
  bool CleanUpAfterExit(const std::string& name);
  int DeleteRecord(const std::string& name);
  int Launch(const std::string& name, const Record& record, service_detail::ProcessIdentity& process);
  int WritePidFile(const std::string& name, const service_detail::ProcessIdentity& process);

  std::string root_;
};

}  // namespace platform
