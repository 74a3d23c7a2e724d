/*
 * Computes the values the initialisation takes from RelaySettings. DeriveSettings builds the ODBC
 * connection string, the MT poll statement for DBType and the terminal-number width, then copies
 * or converts the remaining options. An unsupported DBType is logged here and leaves
 * DbTypeSupported false with an empty PollStatement.
 */
#include "relay/settings/DerivedSettings.h"

#include <cstdio>

#include "relay/log/Log.h"

namespace relay {
namespace {

// Writes name=value;. A value holding ';', '{' or '}' is braced with each '}' doubled, so the
// password a;b} becomes Pwd={a;b}}};.
void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += '=';
  bool quote = value.find_first_of(";{}") != std::string_view::npos;
  if (!quote) {
    out.append(value);
  } else {
    out += '{';
    for (char c : value) {
      out += c;
      if (c == '}') out += '}';
    }
    out += '}';
  }
  out += ';';
}

}  // namespace

std::string BuildConnectionString(std::string_view dataSource, std::string_view user, std::string_view password) {
  std::string s;
  AppendAttribute(s, "DSN", dataSource);
  AppendAttribute(s, "Uid", user);
  AppendAttribute(s, "Pwd", password);
  return s;
}

std::string ConnectionStringForLog(std::string_view dataSource, std::string_view user) {
  return BuildConnectionString(dataSource, user, {});
}

bool BuildPollStatement(std::string_view dbType, int32_t mtSpeedLimit, std::string& out) {
  // The longest template, the Oracle one, plus at most 11 characters for the number stays well
  // under 160 bytes.
  char buf[160];
  if (dbType == "mysql") {
    std::snprintf(buf, sizeof buf, "SELECT * FROM Submit WHERE SubmitState = 0 LIMIT %d", mtSpeedLimit);
  } else if (dbType == "oracle") {
    // The names are quoted so Oracle keeps their mixed case, and ROWNUM caps the row count.
    std::snprintf(buf, sizeof buf, "SELECT * FROM \"Submit\" WHERE \"SubmitState\" = 0 AND ROWNUM <= %d",
                  mtSpeedLimit);
  } else if (dbType == "mssql") {
    std::snprintf(buf, sizeof buf, "SELECT TOP %d * FROM Submit WHERE SubmitState = 0", mtSpeedLimit);
  } else {
    out.clear();
    return false;
  }
  out = buf;
  return true;
}

// For example, 32 gives 21 and 48 gives 32.
int32_t TerminalNumberWidth(int32_t smgVersion) { return smgVersion <= 32 ? 21 : 32; }

DerivedSettings DeriveSettings(const RelaySettings& s) {
  DerivedSettings d;
  d.ConnectionString = BuildConnectionString(s.DataSource, s.DBUser, s.DBPassword);
  d.DbTypeSupported = BuildPollStatement(s.DBType, s.MTSpeedLimit, d.PollStatement);
  if (!d.DbTypeSupported) LogText(kLogSevere, "MOBRELAY", kUnsupportedDbTypeLine);
  d.TerminalNumberWidth = TerminalNumberWidth(s.SMGVersion);
  d.ForwardMOsOverHttp = s.EnableHTTPClient ? 1 : 0;
  d.MOHTTPQuestTimeout = std::chrono::milliseconds(s.MOHTTPQuestTimeout);
  d.HTTPPort = s.HttpListenPort();
  // A value of 0 or less keeps the default of 10000.
  if (s.LongMOMaxParts > 0) d.LongMOMaxParts = static_cast<uint32_t>(s.LongMOMaxParts);
  d.AnyConnectionConfigured = s.MTConnections > 0 || s.MOConnections > 0 || s.MTAndMOConnections > 0;
  return d;
}

}  // namespace relay
