// The service's start, stop, main wait and control action.
#include <limits.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/tick.h"
#include "relay/core/Mobrelay.h"
#include "relay/db/DbCalls.h"
#include "relay/db/DbConnect.h"
#include "relay/log/Log.h"
#include "relay/settings/RelaySettings.h"
#include "relay/settings/SettingsSection.h"

extern char** environ;

namespace relay {
namespace {

constexpr const char* kSource = "MOBRELAY";

std::string ExecutableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

MOBRELAY::MOBRELAY() : m_web(WebServer::Options{ProductInfo{}, "0.0.0.0"}) { m_db.StatusBlock = &m_statusBlock; }

MOBRELAY::~MOBRELAY() {
  // A started service has been stopped by now; this only covers a service
  // object that never got that far.
  StopServices();
  m_web.Stop();
  SetLogSink(nullptr);
}

bool MOBRELAY::OnStart() {
  // Services that run side by side (tests) each name a block of their own.
  if (const char* name = std::getenv("KESTREL_STATUS_BLOCK_NAME"); name && *name) m_statusBlockName = name;
  int err = m_statusBlock.Create(m_statusBlockName);
  if (err == platform::kShmForeign)
    LogF(kLogSevere, kSource,
         "ERROR|status block %s exists and belongs to another user or is writable by others; it is not used",
         m_statusBlockName.c_str());
  if (err != 0) LogF(kLogSevere, kSource, "CreateFileMapping error! (%d)", err);
  m_client = std::make_unique<MyCMPPClient>(this);
  std::string folder = ExecutableFolder();
  if (!folder.empty() && chdir(folder.c_str()) != 0)
    LogF(kLogError, kSource, "chdir(%s) failed, errno=%d", folder.c_str(), errno);
  const std::string journal = (folder.empty() ? std::string(".") : folder) + "/mobrelay.journal";
  // KESTREL_JOURNAL=off: the benchmark's comparison without it.
  const char* journalMode = std::getenv("KESTREL_JOURNAL");
  if (journalMode && std::strcmp(journalMode, "off") == 0)
    LogText(kLogSevere, kSource, "信息：Journal|off (KESTREL_JOURNAL): nothing is journaled");
  else if (!m_journal.Open(journal)) {
    // Without it nothing received could be acknowledged safely: no start
    // (a refused file has had its own line).
    if (!m_journal.Refused())
      LogF(kLogSevere, kSource, "ERROR|Journal|%s cannot be opened (errno %d)", journal.c_str(), errno);
    LogText(kLogSevere, kSource, "ERROR|Journal|the service does not start without its journal");
    StopServices();
    m_web.Stop();
    return false;
  }
  if (m_journal.IsOpen()) OpenSetAside(journal);
  m_stores.Start();
  if (!Initialise("Started")) {
    // Whatever the start brought up is stopped again, in the order of a
    // normal stop, so the process can end.
    StopServices();
    m_web.Stop();
    return false;
  }
  OnConfigChanged();
  return true;
}

void MOBRELAY::RequestStop() {
  m_stopRequested = true;
  std::lock_guard<std::mutex> g(m_retryMutex);
  m_retryCv.notify_all();  // a retry of the database or the gateway ends at once
}

void MOBRELAY::Main() {
  while (!m_exitFlag.Wait(std::chrono::minutes(1))) {
  }
  m_exitFlag.Acknowledge();
}

void MOBRELAY::StopMTThread() {
  if (m_mtThread.joinable()) m_mtThread.join();
}

// The stop order, one for the stop, the re-initialisation and a failed start:
//  1. the stop flag, which ends the MT thread's loop at its next test, and
//     the client's EndSubmits, which ends at once a Submit that waits for a
//     free connection: the MT thread is never held up to 30 s in that wait;
//  2. the settle wait, then the MT thread is joined: no poll runs from here on;
//  3. the client is released, in its own order (CMPPClient::ReleaseEngine);
//     a re-initialisation releases only a client that is all up (a client
//     it keeps takes submits again at its next start);
//  4. the stop only: the stores stop, what still waits stays in the journal;
//  5. the database is closed; the stop then drops the client and the status block.
// Steps 1 and 2 are EndPolling; the rest follow it in StopServices and
// ReinitialiseStop.
void MOBRELAY::EndPolling(int level, const char* line) {
  m_stop = 1;
  if (m_client) m_client->EndSubmits();
  LogText(level, kSource, line);
  platform::Sleep(kStopSettleMs);
  StopMTThread();
}

std::array<MOBRELAY::DatabaseSlot, 4> MOBRELAY::DatabaseSlots() {
  return {{{&m_db.DBConnectionQuery, &m_db.QueryConnectionFlag, &m_db.QueryLock, nullptr},
           {&m_db.DBConnectionMT, &m_db.MTConnectionFlag, &m_db.DelSubmitLock, "数据库异常：DBConnectionMT Failed"},
           {&m_db.DBConnectionMO, &m_db.MOConnectionFlag, &m_db.AddDeliverLock, "数据库异常：DBConnectionMO Failed"},
           {&m_db.DBConnectionSR, &m_db.SRConnectionFlag, &m_db.AddStatusReportLock,
            "数据库异常：DBConnectionSR Failed"}}};
}

void MOBRELAY::CloseDatabase() {
  if (m_db.DatabaseOpenFlag.load() != 1) return;
  // Each under its operation lock: workers of a client that is kept across a
  // re-initialisation may be in a call on it.
  for (const DatabaseSlot& s : DatabaseSlots()) {
    std::optional<MyLockGuard> g;
    if (s.lock) g.emplace(*s.lock);
    try {
      if (*s.holder && (*s.holder)->State() != platform::ado::adStateClosed) (*s.holder)->Close();
    } catch (...) {
    }
    *s.flag = 0;
  }
  CloseOutcomeLanes(m_db);
  m_db.DatabaseOpenFlag = 0;
}

void MOBRELAY::OnStop() {
  RequestStop();
  m_exitFlag.Signal();
  StopServices();
  // Outside the lock: an HTTP thread may be waiting for it with a stored
  // form, and the listener's stop waits for that thread.
  m_web.Stop();
  LogText(kLogError, kSource, "Service mobrelay stopped");
}

void MOBRELAY::StopServices() {
  RequestStop();
  // A re-initialisation in progress ends first (its waits are cut short);
  // one that comes later finds the stop flag and does nothing.
  MyLockGuard lock(m_initLock);
  EndRetry();
  if (m_servicesStopped || !m_client) return;  // stopped already, or never started
  m_servicesStopped = true;
  EndPolling(kLogError, "信息：网关服务停止中...");
  if (m_client) m_client->Release();
  m_stores.Stop();  // what still waits stays in the journal for the next start
  CloseDatabase();
  m_clientUp = 0;
  m_client.reset();
  // Removed, not only unmapped: a console opened after the stop must not
  // show the last state words of a service that is gone.
  m_statusBlock.CloseAndRemove();
}

void MOBRELAY::ReinitialiseStop() {
  EndRetry();
  EndPolling(kLogWarning, "信息：网关服务重新启动......");
  if (m_client && m_client->AllUp()) m_client->Release();
  CloseDatabase();
}

void MOBRELAY::OnControl() {
  SettingsSection section = SettingsSection::Open();
  RelaySettings s = ReadRelaySettings(section, kLogError);
  char host[HOST_NAME_MAX + 1] = {0};
  std::string name = "localhost";
  if (gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
      name = host;
      freeaddrinfo(res);
    }
  }
  // The address of the page itself, printed too: on a server without a
  // desktop the browser cannot open, and the operator copies it.
  std::string url = "http://" + name + ":" + std::to_string(s.HttpListenPort()) + "/Parameters";
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  // The browser is started directly with the address as its one argument.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace relay
