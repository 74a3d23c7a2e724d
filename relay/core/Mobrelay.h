// MOBRELAY: the relay service object. It owns the relay client, the database
// connections, the route list, the MT thread and the status block for the
// whole run, brings them up from the settings at the start and after every
// stored configuration form, and stops them in order.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/MySync.h"
#include "relay/core/MarkWriter.h"
#include "relay/core/MyCMPPClient.h"
#include "relay/core/RelayContext.h"
#include "relay/core/ServiceProcess.h"
#include "relay/core/SyncPointAck.h"
#include "relay/db/ServiceDatabase.h"
#include "relay/log/LogFile.h"
#include "relay/route/MORequest.h"
#include "relay/route/RouteTable.h"
#include "relay/settings/RelaySettings.h"
#include "relay/status/ServiceStatusBlock.h"
#include "relay/web/WebServer.h"

namespace platform::ado {
class Recordset;
}

namespace relay {

class MOBRELAY : public ServiceProcess, public RelayContext {
 public:
  static constexpr const char* kProductName = "mobrelay";
  static constexpr const char* kManufacturer = "kestrelsoft";
  static constexpr uint32_t kStopSettleMs = 4000;
  // After the start's three attempts the database is tried again this often,
  // and a failure logged once a minute, until it opens or the service stops.
  static constexpr uint32_t kDatabaseRetryMs = 3000;
  static constexpr uint32_t kDatabaseReportMs = 60000;
  // Gateway links a start left down are tried again at the pace a running
  // link logs in again, with a failure line once a minute.
  static constexpr uint32_t kGatewayRetryMs = CMPPConnection::kDefaultReloginPauseMs;
  static constexpr uint32_t kGatewayReportMs = 60000;

  MOBRELAY();
  ~MOBRELAY() override;

  bool OnStart() override;
  void Main() override;
  void OnStop() override;
  bool Initialise(const std::string& reason) override;
  void RequestStop() override;
  void OnConfigChanged() {}
  // Opens the configuration page in the desktop's browser.
  static void OnControl();

  // The MT thread's body and one poll of table Submit.
  void CheckMTTable();
  int SendMTMsg();

  // RelayContext
  ServiceDatabase& Database() override { return m_db; }
  Journal* GetJournal() override { return m_journal.IsOpen() ? &m_journal : nullptr; }
  StoreQueue* Stores() override { return &m_stores; }
  MtMarks* Marks() override { return &m_marks; }
  bool MergeLongMO() const override { return m_mergeLongMO.load() != 0; }
  bool DeliverExpiredPartsAlone() const override { return m_deliverExpiredAlone.load() != 0; }
  uint32_t LongMOMaxParts() const override { return m_longMOMaxParts.load(); }
  bool ForwardMOsOverHttp() const override { return m_forwardMO.load() != 0; }
  bool StopRequested() const override { return m_stopRequested.load(); }
  bool GetRouteInfo(const char* destId, RouteInfo* route) override;
  bool MORequest(uint8_t msgFmt, const uint8_t* text, uint32_t length, const char* srcTerminalId,
                 const char* linkId, const char* msgIdText, const RouteInfo& route, int32_t* responseCode,
                 std::string* responseText, std::string* replyBody) override;

  // Tests and tools: the status block's name (before OnStart) and the
  // configuration server's port.
  void SetStatusBlockName(std::string name) { m_statusBlockName = std::move(name); }
  uint16_t HttpPort() const { return m_web.Port(); }

 private:
  // A database connection holder with its flag and the operation lock its
  // callers hold (none for the query connection).
  struct DatabaseSlot {
    platform::ado::ConnectionPtr* holder;
    std::atomic<uint32_t>* flag;
    MySync* lock;
    const char* failLine;  // null: the query connection's own line
  };
  std::array<DatabaseSlot, 4> DatabaseSlots();

  void ReinitialiseStop();
  // The relay part of the stop (MT thread, client, database, status block),
  // under the initialisation lock; also what a failed start runs.
  void StopServices();
  void StopMTThread();
  // The stop order's first steps (written down at its definition): no
  // Submit waits any more, then the MT thread has returned.
  void EndPolling(int level, const char* line);
  void CloseDatabase();
  // One attempt at all four connections; `log`: the failure's lines.
  bool OpenDatabase(bool log = true);
  // What a start runs once the database is open: routes, journal replay,
  // MT thread, relay client. Under m_initLock.
  void StartAfterDatabase();
  // Once the relay client is up: the MT thread polls again.
  void GatewayUp();
  // The retry of what an initialisation left down, the database first and
  // then the gateway links: a thread of its own, begun and ended under
  // m_initLock, that ends once everything is up.
  struct RetryProgress {
    uint32_t since = 0, reported = 0;  // ticks: began, last failure line
  };
  void StartRetry();
  void EndRetry();
  void RetryLoop();
  // One attempt of each, under m_initLock; true once the rest has been started.
  bool DatabaseRetryAttempt(RetryProgress& p);
  bool GatewayRetryAttempt(RetryProgress& p);
  // The failure line with which the gateway's retry begins.
  void ReportGatewayRetry();
  bool GatewayRetryWanted() const;
  // Waits `ms`, or less: true when the retry is to end.
  bool RetryCancelled(uint32_t ms);
  void StartMTThread();
  void ScheduleReinitialise();
  bool BuildRecord(const platform::ado::Recordset& rs, SubmitRecord& record, bool hasLinkId);
  MarkWriter& Marker();  // the MT thread's mark writer, made on first use
  // A mark's store-queue entry: its row's open mark closes once it is stored.
  StoreQueue::Entry MarkEntry(const StoreCall& call);
  // Opens the set-aside file beside the journal. Replay queues what it
  // holds at the start (the file) and at each re-initialisation (what this
  // process set aside), after the journal's replay (SetAside.cpp).
  void OpenSetAside(const std::string& journalPath);
  void ReplaySetAside();

  SyncPointAck m_exitFlag;
  MyCriticalSection m_initLock;
  std::unique_ptr<MyCMPPClient> m_client;
  ServiceDatabase m_db;
  // Outlive every client; the queue's drainer stops before m_db goes.
  Journal m_journal;
  Journal m_setAside;  // the store queue's set-aside file
  StoreQueue m_stores{m_journal};
  MtMarks m_marks{m_journal};
  // The MT thread's: stores its marks beside it; made by the first poll,
  // ended with the MT thread. Declared after what its thread uses.
  std::unique_ptr<MarkWriter> m_markWriter;
  bool m_journalReplayed = false;  // under m_initLock
  bool m_setAsideReplayed = false;  // under m_initLock
  std::string m_dataSource, m_dbUser, m_dbPassword, m_dbType;
  std::string m_pollStatement;
  std::atomic<int32_t> m_mtSpeedLimit{20};
  std::atomic<uint32_t> m_clientUp{0};
  std::atomic<uint32_t> m_stop{1};
  std::atomic<uint32_t> m_mtIdle{1};
  std::atomic<int32_t> m_startupAttempts{3};
  std::atomic<uint32_t> m_poolLoadThrottle{1};
  std::atomic<uint32_t> m_mergeLongMO{1};
  std::atomic<int32_t> m_terminalWidth{21};
  std::string m_spCorpId, m_spId;
  std::atomic<uint32_t> m_deliverExpiredAlone{1};
  std::atomic<uint32_t> m_longMOMaxParts{ILongMOOptions::kDefaultMaxParts};
  std::atomic<uint32_t> m_forwardMO{0};

  // MO forwarding settings, read by pool workers during a re-initialisation.
  MOForwardConfig m_forward;
  RouteTable m_routes;
  ServiceStatusBlock m_statusBlock;
  std::string m_statusBlockName = kStatusBlockName;
  std::thread m_mtThread;
  RelaySettings m_settings;  // the last initialisation's, under m_initLock
  std::thread m_retry;       // under m_initLock
  std::mutex m_retryMutex;
  std::condition_variable m_retryCv;
  bool m_retryCancel = false;  // under m_retryMutex
  LogFile m_logFile;
  WebServer m_web;

  // Set once by the first stop signal (or the stop itself) and never
  // cleared: from then on no form is stored, a waiting re-initialisation
  // does nothing, and the client's start-up attempts end. The stop, the
  // start and every re-initialisation run under m_initLock, one after the
  // other; m_servicesStopped (under it) makes the stop run once.
  std::atomic<bool> m_stopRequested{false};
  bool m_servicesStopped = false;
};

}  // namespace relay
