// MOBRELAY::Initialise: brings the service up from its settings, at the start
// and after every stored form or continued pause.
#include <strings.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/ado/ComError.h"
#include "platform/localtime.h"
#include "platform/tick.h"
#include "relay/core/Mobrelay.h"
#include "relay/db/DbConnect.h"
#include "relay/log/Log.h"
#include "relay/route/RouteLoader.h"
#include "relay/settings/DerivedSettings.h"
#include "relay/settings/SettingsSection.h"

namespace relay {
namespace {

constexpr const char* kSource = "MOBRELAY";

}  // namespace

bool MOBRELAY::OpenDatabase(bool log) {
  const std::array<DatabaseSlot, 4> slots = DatabaseSlots();
  size_t opened = 0;
  platform::ado::ConnectionPtr fresh;
  try {
    for (const DatabaseSlot& s : slots) {
      // Opened aside, then put in place under the holder's operation lock: a
      // pool worker of a client kept across the re-initialisation may be
      // using the holder right now.
      fresh.reset();
      OpenDatabaseConnection(m_db, fresh);
      {
        std::optional<MyLockGuard> g;
        if (s.lock) g.emplace(*s.lock);
        *s.holder = fresh;
        *s.flag = 1;
      }
      ++opened;
    }
    m_db.DatabaseOpenFlag = 1;
    return true;
  } catch (const platform::ado::ComError& e) {
    for (size_t i = 0; i < opened; ++i) {
      std::optional<MyLockGuard> g;
      if (slots[i].lock) g.emplace(*slots[i].lock);
      try {
        (*slots[i].holder)->Close();
      } catch (...) {
      }
      *slots[i].flag = 0;
    }
    const DatabaseSlot& failed = slots[opened];
    *failed.flag = 0;
    m_db.DatabaseOpenFlag = 0;
    if (!log) return false;
    if (failed.failLine == nullptr)
      LogF(kLogSevere, kSource, "数据库异常：数据库连接失败，连接=%s;数据源=%s;用户名=%s",
           ConnectionStringForLog(m_dataSource, m_dbUser).c_str(), m_dataSource.c_str(), m_dbUser.c_str());
    else
      LogText(kLogSevere, kSource, failed.failLine);
    LogAdoErrors(fresh.get());
    LogComError(e);
    return false;
  }
}

void MOBRELAY::StartMTThread() {
  StopMTThread();  // at most one MT thread: the previous one has returned
  m_mtThread = std::thread([this] { CheckMTTable(); });
}

void MOBRELAY::StartAfterDatabase() {
  m_statusBlock.Store(kStatQueryConnection, m_db.DatabaseOpenFlag.load());
  LogText(kLogError, kSource, "信息：数据库连接成功！");
  m_statusBlock.SetStartTime(platform::UnixTime());
  if (!GetAllRouteInfo(m_db, m_routes, m_dbType))
    LogText(kLogSevere, kSource, "严重：获取业务路由信息失败，请检查Services表的配置!");
  if (!m_journalReplayed && m_client) {
    // Before the first poll: what a killed run left behind.
    m_client->ReplayJournal();
    m_journalReplayed = true;
  }
  ReplaySetAside();
  m_stop = 0;
  StartMTThread();

  if (m_client && m_client->Initialise(m_settings) == 1) {
    GatewayUp();
  } else {
    LogText(kLogSevere, kSource, "严重：网关服务启动失败！");
    m_clientUp = 0;
    m_statusBlock.Store(kStatGateway, 0);
    if (GatewayRetryWanted() && !m_stopRequested.load()) ReportGatewayRetry();
  }
}

void MOBRELAY::GatewayUp() {
  LogText(kLogError, kSource, "信息：网关服务启动！");
  m_clientUp = 1;
  m_statusBlock.Store(kStatGateway, 1);
}

bool MOBRELAY::GatewayRetryWanted() const {
  // Without any link configured there is nothing to try (logged at the start).
  return m_db.DatabaseOpenFlag.load() == 1 && m_clientUp.load() == 0 && m_client &&
         (m_settings.MTConnections > 0 || m_settings.MOConnections > 0 || m_settings.MTAndMOConnections > 0);
}

void MOBRELAY::StartRetry() {
  EndRetry();
  {
    std::lock_guard<std::mutex> g(m_retryMutex);
    m_retryCancel = false;
  }
  if (m_db.DatabaseOpenFlag.load() != 1)
    LogF(kLogSevere, kSource, "严重：数据库连接失败，每 %u 秒重试一次；请检查设置 DataSource（数据源=%s;用户名=%s）",
         kDatabaseRetryMs / 1000, m_dataSource.c_str(), m_dbUser.c_str());
  m_retry = std::thread([this] { RetryLoop(); });
}

void MOBRELAY::EndRetry() {
  {
    std::lock_guard<std::mutex> g(m_retryMutex);
    m_retryCancel = true;
    m_retryCv.notify_all();
  }
  if (m_retry.joinable()) m_retry.join();
}

bool MOBRELAY::RetryCancelled(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_retryMutex);
  return m_retryCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_retryCancel || m_stopRequested.load(); });
}

void MOBRELAY::RetryLoop() {
  RetryProgress database, gateway;
  database.since = database.reported = platform::GetTickCount();
  bool gatewayBegun = false;
  for (;;) {
    // The flags change only under m_initLock, which a retry attempt holds.
    const bool databaseOpen = m_db.DatabaseOpenFlag.load() == 1;
    if (databaseOpen && !gatewayBegun) {
      // The start's own attempts have just failed (and said so).
      gateway.since = gateway.reported = platform::GetTickCount();
      gatewayBegun = true;
    }
    if (RetryCancelled(databaseOpen ? kGatewayRetryMs : kDatabaseRetryMs)) return;
    // The initialisation lock, unless whoever holds it is ending this retry
    // (a stop or a re-initialisation, which joins this thread under it).
    while (!m_initLock.TryLock())
      if (RetryCancelled(50)) return;
    bool done = RetryCancelled(0);
    if (!done) {
      if (m_db.DatabaseOpenFlag.load() != 1)
        done = DatabaseRetryAttempt(database) && !GatewayRetryWanted();
      else
        done = !GatewayRetryWanted() || GatewayRetryAttempt(gateway);
    }
    m_initLock.Unlock();
    if (done) return;
  }
}

bool MOBRELAY::DatabaseRetryAttempt(RetryProgress& p) {
  const uint32_t now = platform::GetTickCount();
  const bool report = now - p.reported >= kDatabaseReportMs;
  if (OpenDatabase(report)) {
    LogF(kLogSevere, kSource, "信息：数据库连接成功，已重试 %u 秒", (now - p.since) / 1000);
    StartAfterDatabase();
    return true;
  }
  if (report) {
    p.reported = now;
    LogF(kLogSevere, kSource,
         "严重：数据库仍未连接（%u 分钟），每 %u 秒重试一次；请检查设置 DataSource（数据源=%s;用户名=%s）",
         (now - p.since) / 60000, kDatabaseRetryMs / 1000, m_dataSource.c_str(), m_dbUser.c_str());
  }
  return false;
}

void MOBRELAY::ReportGatewayRetry() {
  LogF(kLogSevere, kSource,
       "严重：网关连接未全部建立，每 %u 秒重试一次；请检查网关 SMGAddress=%s 及其端口，并核对 SPLoginName=%s 和 "
       "SPPassword",
       kGatewayRetryMs / 1000, m_settings.SMGAddress.c_str(), m_settings.SPLoginName.c_str());
}

bool MOBRELAY::GatewayRetryAttempt(RetryProgress& p) {
  if (m_client->RetryStart(m_settings) == 1) {
    const uint32_t now = platform::GetTickCount();
    LogF(kLogSevere, kSource, "信息：网关连接成功，已重试 %u 秒", (now - p.since) / 1000);
    GatewayUp();
    return true;
  }
  const uint32_t now = platform::GetTickCount();
  if (now - p.reported >= kGatewayReportMs) {
    p.reported = now;
    LogF(kLogSevere, kSource, "严重：网关仍未全部连接（%u 分钟），每 %u 秒重试一次；请检查网关 SMGAddress=%s 及登录设置",
         (now - p.since) / 60000, kGatewayRetryMs / 1000, m_settings.SMGAddress.c_str());
  }
  return false;
}

void MOBRELAY::ScheduleReinitialise() {
  // Runs on the connection thread of the stored form once it has ended.
  if (!Initialise("Restart\tInitialisation")) RequestTermination();
}

bool MOBRELAY::Initialise(const std::string& reason) {
  MyLockGuard lock(m_initLock);
  // A re-initialisation that waited for a stop has nothing left to bring up.
  const bool restart = reason.size() >= 7 && strncasecmp(reason.c_str(), "restart", 7) == 0;
  if (restart && (m_stopRequested.load() || m_servicesStopped)) return true;

  SettingsSection section = SettingsSection::Open();
  const int32_t defaultLevel = DebugMode() ? kLogWarning : kLogError;
  RelaySettings s = ReadRelaySettings(section, defaultLevel);
  m_logFile.SetLevel(s.LogLevel);
  std::string logError;
  if (!m_logFile.Open("", &logError)) std::fprintf(stderr, "mobrelay: %s\n", logError.c_str());
  SetLogSink(&m_logFile);

  if (restart) ReinitialiseStop();

  m_clientUp = 0;
  m_db.QueryConnectionFlag = 0;
  m_db.MTConnectionFlag = 0;
  m_db.MOConnectionFlag = 0;
  m_db.SRConnectionFlag = 0;
  m_db.DatabaseOpenFlag = 0;
  for (uint32_t off : {kStatQueryConnection, kStatMTConnection, kStatMOConnection, kStatSRConnection, kStatGateway})
    m_statusBlock.Store(off, 0);
  m_stop = 1;
  m_mtIdle = 1;

  m_web.SetAuthentication(s.AdminUserName, s.AdminPassword);

  if (!m_web.SetServerCertificate(s.Certificate, true)) return false;

  DerivedSettings d = DeriveSettings(s);
  m_dataSource = s.DataSource;
  m_dbUser = s.DBUser;
  m_dbPassword = s.DBPassword;
  m_dbType = s.DBType;
  {
    std::lock_guard<std::mutex> g(m_db.SettingsLock);  // a kept client's workers may be reconnecting
    m_db.ConnectionString = d.ConnectionString;
    m_db.SP_UpdateSubmit = s.SP_UpdateSubmit;
    m_db.SP_DelSubmit = s.SP_DelSubmit;
    m_db.SP_AddDeliver = s.SP_AddDeliver;
    m_db.SP_AddStatusReport = s.SP_AddStatusReport;
  }
  m_mtSpeedLimit = s.MTSpeedLimit;
  m_pollStatement = d.PollStatement;

  m_startupAttempts = static_cast<int32_t>(d.StartupAttempts);
  m_poolLoadThrottle = d.PoolLoadThrottle;
  m_mergeLongMO = d.MergeLongMO;
  m_terminalWidth = d.TerminalNumberWidth;
  m_spCorpId = s.SPCorpID;
  m_spId = s.SPID;
  m_deliverExpiredAlone = d.DeliverExpiredPartsAlone;
  m_longMOMaxParts = d.LongMOMaxParts;
  m_forward.Set(MOForwardSettings{s.DialogCarrierID, s.DialogCarrierNAME, d.MOHTTPQuestTimeout,
                                  d.ForwardMOsOverHttp != 0});
  m_forwardMO = d.ForwardMOsOverHttp;

  if (!d.AnyConnectionConfigured)
    LogText(kLogSevere, kSource, "严重：MO连接数，MT连接数和MOMT连接数至少要有一个不为零！");

  for (int attempt = 0;
       m_db.DatabaseOpenFlag.load() == 0 && attempt < m_startupAttempts.load() && !m_stopRequested.load();
       ++attempt) {
    if (OpenDatabase()) break;
    LogText(kLogSevere, kSource, "严重：连接数据库失败，重试中......");
    platform::Sleep(1000);
  }
  m_statusBlock.Store(kStatQueryConnection, m_db.DatabaseOpenFlag.load());

  // After a stop signal nothing more is started: the stop follows at once.
  // A database still closed, or gateway links still down, are tried again
  // in the background, and the rest starts once they are up: the service
  // never runs with nothing running.
  m_settings = s;
  if (!m_stopRequested.load()) {
    if (m_db.DatabaseOpenFlag.load() == 1) StartAfterDatabase();
    if (m_db.DatabaseOpenFlag.load() != 1 || GatewayRetryWanted()) StartRetry();
  }

  ConfigPage::Options page;
  page.product = m_web.Product();
  page.defaultLogLevel = defaultLevel;
  page.logLevelIsRunOption = DebugMode();
  page.onStored = [this] { ScheduleReinitialise(); };
  page.storeAllowed = [this] { return !m_stopRequested.load(); };
  m_web.RegisterParametersPage(std::move(page));
  m_web.RegisterServicePages(m_logFile.Path());

  std::string error;
  if (!m_web.ListenForHTTP(s.HttpListenPort(), &error)) {
    LogF(kLogSevere, kSource, "Cannot run without HTTP port: %s", error.c_str());
    return false;
  }
  LogF(kLogWarning, kSource, "HTTP监听端口: %u", static_cast<unsigned>(m_web.Port()));
  LogF(kLogWarning, kSource, "Service %s %s", kProductName, reason.c_str());
  return true;
}

}  // namespace relay
