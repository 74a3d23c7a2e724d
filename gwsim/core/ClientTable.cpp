/*
 * Fills the fixed client table from four comma lists and hands out its entries, all under one
 * mutex. SplitList walks each list, and ParseClientLists lets only the icpid list set the count.
 * Snapshot, Count and Reset read or clear the same array under the same lock, and Clients() gives
 * the one table of the process.
 */
#include "gwsim/core/ClientTable.h"

namespace gwsim {
namespace {

// Calls store(k, item) for the items of a comma list, the first 260 only;
// returns the number of items.
template <typename Store>
int SplitList(const std::string& list, Store store) {
  // Worked example: "a,b,," yields "a", "b", "" and "", and returns 4. An empty list yields one
  // empty item and returns 1.
  int k = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // k keeps counting past kMaxClients, so the result is the list's full item count even when the
    // later items are not stored.
    if (k < ClientTable::kMaxClients) store(k, std::move(item));
    ++k;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return k;
}

}  // namespace

void ClientTable::ParseClientLists(const std::string& icpid, const std::string& pwd, const std::string& spid,
                                   const std::string& validip) {
  std::lock_guard<std::mutex> g(m_lock);
  int n = SplitList(icpid, [&](int k, std::string v) { m_entries[static_cast<size_t>(k)].icpid = std::move(v); });
  // The count is clamped to the table size: a list of 300 items gives m_count 260.
  m_count = n < kMaxClients ? n : kMaxClients;
  SplitList(pwd, [&](int k, std::string v) { m_entries[static_cast<size_t>(k)].pwd = std::move(v); });
  SplitList(spid, [&](int k, std::string v) { m_entries[static_cast<size_t>(k)].spid = std::move(v); });
  SplitList(validip, [&](int k, std::string v) { m_entries[static_cast<size_t>(k)].validip = std::move(v); });
}

std::vector<ClientInfo> ClientTable::Snapshot() const {
  std::lock_guard<std::mutex> g(m_lock);
  // Only the first m_count entries are copied, so entries left over from a longer earlier list are
  // not returned.
  return std::vector<ClientInfo>(m_entries.begin(), m_entries.begin() + m_count);
}

int ClientTable::Count() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_count;
}

void ClientTable::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  // Clears every field of all entries, so a later shorter pwd, spid or validip list cannot leave
  // values from before the reset.
  m_entries.fill(ClientInfo{});
  m_count = 0;
}

ClientTable& Clients() {
  // A function-local static, built on the first call and shared by every caller afterwards.
  static ClientTable table;
  return table;
}

void ParseClientLists(const std::string& icpid, const std::string& pwd, const std::string& spid,
                      const std::string& validip) {
  Clients().ParseClientLists(icpid, pwd, spid, validip);
}

}  // namespace gwsim
