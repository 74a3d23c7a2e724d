// Every setting of section "Parameters" with its default, as one value read
// afresh at each initialisation.
#pragma once
#include <cstdint>
#include <string>

#include "relay/settings/SettingsSection.h"

namespace relay {

struct RelaySettings {
  // The page fields, in page order.
  int32_t LogLevel = 2;  // the caller's default: the system log's threshold
  std::string AdminUserName = "admin";
  std::string AdminPassword;  // no built-in value
  int32_t HTTPPort = 8900;
  std::string DataSource;
  std::string DBUser = "user_cmpp";
  std::string DBPassword;
  std::string DBType = "mssql";
  std::string SMGAddress = "0.0.0.0";
  bool AsiaInfoSMG = false;
  std::string SPCorpID;
  std::string SPID;
  int32_t SMGVersion = 48;
  std::string SPLoginName;
  std::string SPPassword;
  int32_t MOPort = 7890;
  int32_t MTPort = 7890;
  int32_t MTAndMOPort = 7890;
  int32_t MOConnections = 0;
  int32_t MTConnections = 0;
  int32_t MTAndMOConnections = 1;
  std::string DialogCarrierID;
  std::string DialogCarrierNAME;
  int32_t MOHTTPQuestTimeout = 10000;
  bool EnableHTTPClient = false;

  // Keys set only in the store.
  std::string Certificate = "server.pem";
  std::string SP_UpdateSubmit = "uspUpdateSubmitState";
  std::string SP_DelSubmit = "uspMoveSubmitToLog";
  std::string SP_AddDeliver = "uspAddDeliver";
  std::string SP_AddStatusReport = "uspAddStatusReport";
  int32_t MTSpeedLimit = 20;
  int32_t WorkThreads = 500;
  int32_t SocketTimeout = 25;
  int32_t ConnectionTimeout = 1800;
  int32_t ReConnectSMGTimesOnStart = 3;
  int32_t ReConnectSMGInterval = 3;
  // Parts the long-MO store keeps before it hands the oldest on alone.
  int32_t LongMOMaxParts = 10000;

  // The configuration server's port: a value stored by other means than the
  // form is used modulo 65536.
  uint16_t HttpListenPort() const { return static_cast<uint16_t>(static_cast<uint32_t>(HTTPPort)); }
};

// The defaults, LogLevel being the given threshold (2 under the service
// manager, 3 in debug mode).
RelaySettings DefaultRelaySettings(int32_t defaultLogLevel);

// Reads every key (password fields decoded); absent keys get their
// defaults. Writes nothing.
RelaySettings ReadRelaySettings(const SettingsSection& section, int32_t defaultLogLevel);

}  // namespace relay
