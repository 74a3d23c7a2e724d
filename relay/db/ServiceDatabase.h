// The database part of the relay's service object: the four connection
// holders and their flags, the database-open flag, the connection string
// and procedure names of the settings, the connections' locks and the
// status block the operations write into.
//
// Each connection has one lock, and its holder is read, used and replaced
// (the open at initialisation, ReconnectDatabase, the close) only under it:
// QueryLock for DBConnectionQuery, DelSubmitLock for DBConnectionMT,
// AddDeliverLock for DBConnectionMO, AddStatusReportLock for DBConnectionSR.
// The flags are atomic words, written under their connection's lock and read
// anywhere. The MT thread's mark writer keeps connections of its own beside
// these (MarkConnection, DbCalls.h), and the outcomes have OutcomeLanes, each
// a SideConnection with its holder, flag and lock kept the same way.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/MySync.h"
#include "platform/ado/Connection.h"
#include "relay/status/ServiceStatusBlock.h"

namespace relay {

// A connection beside the four: opened on its first use (its flag starts at
// 0), its holder read, used and replaced only under its lock.
struct SideConnection {
  platform::ado::ConnectionPtr holder;
  std::atomic<uint32_t> flag{0};
  MyCriticalSection lock;
};

struct ServiceDatabase {
  // Settings, copied at every (re)initialisation while pool workers of a
  // client kept through it may be re-opening connections: written under
  // SettingsLock, read through Setting (a copy taken under it).
  std::string Setting(const std::string& field) const {
    std::lock_guard<std::mutex> g(SettingsLock);
    return field;
  }
  mutable std::mutex SettingsLock;
  std::string ConnectionString;  // "DSN=%s;Uid=%s;Pwd=%s;" filled in
  std::string SP_UpdateSubmit = "uspUpdateSubmitState";
  std::string SP_DelSubmit = "uspMoveSubmitToLog";
  std::string SP_AddDeliver = "uspAddDeliver";
  std::string SP_AddStatusReport = "uspAddStatusReport";

  // Empty until the first open; each open puts a new object in its holder.
  platform::ado::ConnectionPtr DBConnectionQuery;  // MT poll, UpdateSubmit, route load
  platform::ado::ConnectionPtr DBConnectionMT;     // DelSubmit
  platform::ado::ConnectionPtr DBConnectionMO;     // AddDeliver
  platform::ado::ConnectionPtr DBConnectionSR;     // AddStatusReport

  // 1 when the connection is taken to be usable, 0 when it must be re-opened
  // before its next use.
  std::atomic<uint32_t> QueryConnectionFlag{0};
  std::atomic<uint32_t> MTConnectionFlag{0};
  std::atomic<uint32_t> MOConnectionFlag{0};
  std::atomic<uint32_t> SRConnectionFlag{0};
  std::atomic<uint32_t> DatabaseOpenFlag{0};  // all four opened

  // Each held for a whole call, re-open included: one call per connection.
  // The query connection has several users (the MT poll's statement, its
  // marks, the store queue's drainer retrying marks, the route load), so
  // UpdateSubmit holds QueryLock too, and so does every other use of it.
  MyCriticalSection QueryLock;
  MyCriticalSection DelSubmitLock;
  MyCriticalSection AddDeliverLock;
  MyCriticalSection AddStatusReportLock;

  // Outcomes come from many pool workers at once: one that finds
  // DBConnectionMT in use stores its outcome on the first of these that is
  // free, so their round trips overlap; only when all are in use does it
  // wait, for DBConnectionMT. Closed with the four.
  static constexpr size_t kOutcomeLanes = 3;
  std::array<SideConnection, kOutcomeLanes> OutcomeLanes;

  // Not owned; null or unmapped: nothing is written into the block.
  ServiceStatusBlock* StatusBlock = nullptr;
};

}  // namespace relay
