// The SPs that may log in to the simulated gateway: a fixed table of 260
// entries behind one lock, rebuilt from the four comma lists of setting.ini.
#pragma once
#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace gwsim {

struct ClientInfo {
  std::string icpid;    // login code (Source_Addr of CMPP_CONNECT)
  std::string pwd;      // shared secret
  std::string spid;     // service code
  std::string validip;  // allowed peer address
};

class ClientTable {
 public:
  static constexpr int kMaxClients = 260;

  // Splits the lists at every comma: the icpid list alone sets the count
  // (commas + 1, at most 260); a shorter pwd, spid or validip list leaves the
  // later entries' old values in place.
  void ParseClientLists(const std::string& icpid, const std::string& pwd, const std::string& spid,
                        const std::string& validip);

  // The valid entries, copied under the lock.
  std::vector<ClientInfo> Snapshot() const;
  int Count() const;

  // Held by the login check while it reads the table.
  std::mutex& Lock() const { return m_lock; }
  // Only with Lock() held.
  int CountLocked() const { return m_count; }
  const ClientInfo& EntryLocked(int i) const { return m_entries[static_cast<size_t>(i)]; }

  // Empties every entry (a fresh program).
  void Reset();

 private:
  mutable std::mutex m_lock;
  std::array<ClientInfo, kMaxClients> m_entries;
  int m_count = 0;
};

// The process-wide table.
ClientTable& Clients();

// The process-wide form of ClientTable::ParseClientLists.
void ParseClientLists(const std::string& icpid, const std::string& pwd, const std::string& spid,
                      const std::string& validip);

}  // namespace gwsim
