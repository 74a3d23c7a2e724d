// Values the initialisation derives from the settings: the ODBC connection
// string, the MT poll statement by DBType, the terminal-number width, the
// options the relay client reads and the MO forwarding time-out.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/settings/RelaySettings.h"

namespace relay {

inline constexpr const char* kUnsupportedDbTypeLine =
    "严重：不支持的数据库类型！请在DBType配置中输入mssql，mysql或oracle。";

// "DSN=%s;Uid=%s;Pwd=%s;". A value holding ';', '{' or '}' is written in
// braces ('}' doubled), so that no value can add attributes of its own to
// the string.
std::string BuildConnectionString(std::string_view dataSource, std::string_view user, std::string_view password);
// The same with nothing after "Pwd=": the form the logs show.
std::string ConnectionStringForLog(std::string_view dataSource, std::string_view user);

// The poll of up to mtSpeedLimit rows of Submit with SubmitState 0, in the
// dialect of "mssql", "mysql" or "oracle" (compared exactly). False and an
// empty statement for any other type.
bool BuildPollStatement(std::string_view dbType, int32_t mtSpeedLimit, std::string& out);

// 21 for CMPP 2.0 (SMGVersion 32 or less), else 32.
int32_t TerminalNumberWidth(int32_t smgVersion);

struct DerivedSettings {
  std::string ConnectionString;
  std::string PollStatement;  // empty when DBType is not supported
  bool DbTypeSupported = false;
  int32_t TerminalNumberWidth = 21;
  uint32_t StartupAttempts = 3;
  uint32_t PoolLoadThrottle = 1;
  uint32_t MergeLongMO = 1;
  uint32_t DeliverExpiredPartsAlone = 1;
  uint32_t LongMOMaxParts = 10000;  // LongMOMaxParts; the default in place of a value below 1
  uint32_t ForwardMOsOverHttp = 0;  // EnableHTTPClient
  std::chrono::milliseconds MOHTTPQuestTimeout{0};
  uint16_t HTTPPort = 8900;
  bool AnyConnectionConfigured = false;  // one of the three counts above 0
};

// Logs kUnsupportedDbTypeLine at level 1 when DBType is not one of the three.
DerivedSettings DeriveSettings(const RelaySettings& settings);

}  // namespace relay
