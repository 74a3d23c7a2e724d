/*
 * Runs the mobrelay service under test as a child process. Settings are kept as ordered key/value
 * pairs, with each Set call first removing the old value. Start writes them to a .values file
 * under a private registry tree in the folder, copies the binary there if needed, and points the
 * process at that tree, a machine key file and a shared-memory status block named for this object.
 * WaitStarted watches the log and opens the status block, which Status and StartTime read.
 */
#include "tests/e2e/RelayProcess.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/shm/SharedMemory.h"

namespace e2e {
namespace {

constexpr const char* kKeyFolder = "/registry/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters";

// Backslashes and double quotes get a backslash, so a value like a"b\c is written as "a\"b\\c".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

RelayProcess::RelayProcess(std::string folder) : folder_(std::move(folder)) {
  static std::atomic<int> counter{0};
  // The process id plus a counter make the block name unique for each object, even across test
  // processes running in parallel. A block left over under that name is removed first.
  statusName_ = "Global\\KESTREL_E2E_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  platform::SharedMemory::Remove(statusName_);
}

RelayProcess::~RelayProcess() {
  if (child_.Running()) Stop(kWait);
  status_.Close();
  platform::SharedMemory::Remove(statusName_);
}

void RelayProcess::Remove(const std::string& key) {
  // Removes only the first match; since every setter calls Remove first, each key is present at
  // most once.
  for (auto it = values_.begin(); it != values_.end(); ++it)
    if (it->first == key) {
      values_.erase(it);
      return;
    }
}

void RelayProcess::SetNumber(const std::string& key, int32_t value) {
  Remove(key);
  char buf[32];
  // The value is written as 8 hex digits, two's complement for negative values. For example, 4
  // becomes dword:00000004 and -1 becomes dword:ffffffff.
  std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<uint32_t>(value));
  values_.emplace_back(key, buf);
  // The HTTP port is kept so it can be used to reach the service's pages.
  if (key == "HTTPPort") httpPort_ = static_cast<uint16_t>(value);
}

void RelayProcess::SetText(const std::string& key, const std::string& value) {
  Remove(key);
  values_.emplace_back(key, Quoted(value));
}

void RelayProcess::SetDefaults(uint16_t gatewayPort, int smgVersion) {
  SetNumber("LogLevel", 4);
  SetNumber("HTTPPort", FreeLoopbackPort());
  SetText("AdminPassword", kAdminPassword);
  SetText("SMGAddress", "127.0.0.1");
  SetText("SPCorpID", "901234");
  SetText("SPID", "1065888");
  SetNumber("SMGVersion", smgVersion);
  SetText("SPLoginName", "901234");
  SetText("SPPassword", kGatewaySecret);
  SetNumber("MTAndMOPort", gatewayPort);
  SetNumber("MTPort", gatewayPort);
  SetNumber("MOPort", gatewayPort);
  // All three ports point at the same gateway, and only the combined MT-and-MO link is given a
  // connection.
  SetNumber("MTAndMOConnections", 1);
  SetNumber("MTConnections", 0);
  SetNumber("MOConnections", 0);
  SetNumber("WorkThreads", 16);
  SetNumber("MTSpeedLimit", 20);
  SetNumber("SocketTimeout", 10);
  SetNumber("EnableHTTPClient", 0);
}

void RelayProcess::SetDatabase(const std::string& dsn, const std::string& user, const std::string& password) {
  SetText("DataSource", dsn);
  SetText("DBUser", user);
  SetText("DBPassword", password);
  SetText("DBType", "mysql");
}

std::string RelayProcess::SettingsFile() const { return folder_ + kKeyFolder + "/.values"; }

void RelayProcess::WriteSettings() const {
  std::filesystem::create_directories(folder_ + kKeyFolder);
  std::string text;
  // Each line is written as "key"=value, in the order the keys were set.
  for (const auto& [key, value] : values_) text += Quoted(key) + "=" + value + "\n";
  WriteFile(SettingsFile(), text);
}

bool RelayProcess::Start(std::string* error) {
  WriteSettings();
  const std::string exe = folder_ + "/mobrelay";
  std::error_code ec;
  // An existing copy in the folder is reused, so a second Start runs the same binary.
  if (!std::filesystem::exists(exe) &&
      !std::filesystem::copy_file(MOBRELAY_PATH, exe, std::filesystem::copy_options::overwrite_existing, ec)) {
    *error = "cannot copy " + std::string(MOBRELAY_PATH) + ": " + ec.message();
    return false;
  }
  ChildProcess::Options o;
  o.path = exe;
  o.args = {verb_};
  o.folder = folder_;
  o.env = {"KESTREL_REGISTRY_ROOT=" + folder_ + "/registry", "KESTREL_MACHINE_KEY_FILE=" + folder_ + "/machine.key",
           "KESTREL_STATUS_BLOCK_NAME=" + statusName_, "XDG_CONFIG_HOME=" + folder_ + "/config"};
  // Extra environment entries come after the fixed ones.
  o.env.insert(o.env.end(), env_.begin(), env_.end());
  o.stdoutFile = folder_ + "/mobrelay.stdout";
  o.stderrFile = folder_ + "/mobrelay.stderr";
  return child_.Start(o, error);
}

bool RelayProcess::Stop(std::chrono::milliseconds timeout, int* status) {
  if (!child_.Running()) return true;
  child_.Signal(SIGTERM);
  // Returns false only when the process outlived the timeout and had to be killed.
  if (child_.WaitExit(timeout, status)) return true;
  child_.Kill();
  return false;
}

bool RelayProcess::WaitLog(const std::string& text, int n, std::chrono::milliseconds timeout) const {
  // Polls the log every 100 ms until the text has appeared at least n times.
  return WaitUntil([&] { return CountLog(text) >= n; }, timeout, 100ms);
}

bool RelayProcess::WaitStarted(std::chrono::milliseconds timeout) {
  // An early end of the process ends the wait too.
  WaitUntil([&] { return CountLog("Service mobrelay Started") >= 1 || child_.WaitExit(0ms); }, timeout, 100ms);
  // Success depends only on the log line, whether the wait ended by the line or by an early exit.
  if (CountLog("Service mobrelay Started") < 1) return false;
  // Held from here on, as a console would hold it: the service removes the
  // block's name at its stop, and the counters are still read afterwards.
  status_.Close();
  status_.Open(statusName_);
  return true;
}

uint32_t RelayProcess::Status(uint32_t offset) {
  // Opened on demand, for reads made before or without WaitStarted.
  if (!status_.IsOpen()) status_.Open(statusName_);
  return status_.Read(offset);
}

int64_t RelayProcess::StartTime() {
  if (!status_.IsOpen()) status_.Open(statusName_);
  return status_.StartTime();
}

}  // namespace e2e
