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

#include "platform/tick.h"
#include "relay/core/Mobrelay.h"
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
  {
    std::lock_guard<std::mutex> g(m_reinitMutex);
    if (m_reinitThread.joinable()) m_reinitThread.join();
  }
  StopMTThread();
  m_client.reset();
  m_web.Stop();
  SetLogSink(nullptr);
}

bool MOBRELAY::OnStart() {
  // Services that run side by side (tests) each name a block of their own.
  if (const char* name = std::getenv("KESTREL_STATUS_BLOCK_NAME"); name && *name) m_statusBlockName = name;
  int err = m_statusBlock.Create(m_statusBlockName);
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
  else if (!m_journal.Open(journal))
    LogF(kLogSevere, kSource, "ERROR|Journal|%s cannot be opened (errno %d): nothing is journaled", journal.c_str(),
         errno);
  m_stores.Start();
  if (!Initialise("Started")) return false;
  OnConfigChanged();
  return true;
}

void MOBRELAY::Main() {
  while (!m_exitFlag.Wait(std::chrono::minutes(1))) {
  }
  m_exitFlag.Acknowledge();
}

void MOBRELAY::StopMTThread() {
  if (m_mtThread.joinable()) m_mtThread.join();
}

void MOBRELAY::CloseDatabase() {
  if (m_db.DatabaseOpenFlag.load() != 1) return;
  CloseDatabaseConnections(m_db);
  m_db.QueryConnectionFlag = 0;
  m_db.MTConnectionFlag = 0;
  m_db.MOConnectionFlag = 0;
  m_db.SRConnectionFlag = 0;
  m_db.DatabaseOpenFlag = 0;
}

void MOBRELAY::OnStop() {
  m_exitFlag.Signal();
  m_stop = 1;
  LogText(kLogError, kSource, "信息：网关服务停止中...");
  platform::Sleep(kStopSettleMs);
  StopMTThread();
  if (m_client) m_client->Release();
  m_stores.Stop();  // what still waits stays in the journal for the next start
  CloseDatabase();
  m_clientUp = 0;
  m_client.reset();
  m_statusBlock.Close();
  m_web.Stop();
  LogText(kLogError, kSource, "Service mobrelay stopped");
}

void MOBRELAY::ReinitialiseStop() {
  m_stop = 1;
  LogText(kLogWarning, kSource, "信息：网关服务重新启动......");
  platform::Sleep(kStopSettleMs);
  StopMTThread();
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
  std::string url = "http://" + name + ":" + std::to_string(s.HttpListenPort());
  // The browser is started directly with the address as its one argument.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    std::fprintf(stderr, "%s\n", url.c_str());
  }
}

}  // namespace relay
