/*
 * Tests the relay settings from end to end against a registry kept in a temporary folder, where
 * HKLM and each key path are directories and a key's values live in a ".values" file. A test
 * stores values through SettingsSection, opens the section again, and checks ReadRelaySettings,
 * then DeriveSettings on the result. Log lines are captured by installing a sink for the scope of
 * a test. The tests cover defaults, passwords protected with a temporary machine key, text where
 * numbers are expected, range checks, connection string quoting, the poll statement per database
 * type, the field table and a damaged values file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/protect/Protect.h"
#include "platform/protect/tests/TempKeys.h"
#include "platform/registry/tests/TempRegistry.h"
#include "relay/log/Log.h"
#include "relay/settings/AdminPassword.h"
#include "relay/settings/DerivedSettings.h"
#include "relay/settings/ParameterFields.h"
#include "relay/settings/RelaySettings.h"

namespace reg = platform::registry;
using kestrel_test::TempKeys;
using kestrel_test::TempRegistry;

namespace {

// Enabled accepts every level, so the sink records every line written, with its level and text,
// for the tests to count and search.
struct CaptureSink : relay::ILogSink {
  std::vector<std::pair<int, std::string>> lines;
  bool Enabled(int) const override { return true; }
  void Write(int level, std::string_view, std::string_view text) override { lines.emplace_back(level, text); }
};

// The log sink is process-wide; clearing it on exit stops later code from writing into a
// CaptureSink that has already been destroyed.
class SinkScope {
 public:
  explicit SinkScope(relay::ILogSink* s) { relay::SetLogSink(s); }
  ~SinkScope() { relay::SetLogSink(nullptr); }
};

// Builds the folder for kParametersKeyPath under the temporary root, so a test can read or alter
// the values file directly.
std::string ParametersFolder(const TempRegistry& tmp) {
  return tmp.Dir() + "/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Open on a key that does not exist reports kFileNotFound and leaves every getter on its default;
// the 3 passed to ReadRelaySettings comes back as LogLevel.
TEST(Settings, AbsentSectionGivesEveryDefaultAndIsNotCreated) {
  TempRegistry tmp;
  relay::SettingsSection section = relay::SettingsSection::Open();
  EXPECT_EQ(section.OpenError(), reg::error::kFileNotFound);
  relay::RelaySettings s = relay::ReadRelaySettings(section, 3);
  EXPECT_EQ(s.LogLevel, 3);
  EXPECT_EQ(s.AdminUserName, "admin");
  EXPECT_EQ(s.AdminPassword, "");
  EXPECT_EQ(s.HTTPPort, 8900);
  EXPECT_EQ(s.DataSource, "");
  EXPECT_EQ(s.DBUser, "user_cmpp");
  EXPECT_EQ(s.DBType, "mssql");
  EXPECT_EQ(s.SMGAddress, "0.0.0.0");
  EXPECT_FALSE(s.AsiaInfoSMG);
  EXPECT_EQ(s.SMGVersion, 48);
  EXPECT_EQ(s.MOPort, 7890);
  EXPECT_EQ(s.MTPort, 7890);
  EXPECT_EQ(s.MTAndMOPort, 7890);
  EXPECT_EQ(s.MOConnections, 0);
  EXPECT_EQ(s.MTConnections, 0);
  EXPECT_EQ(s.MTAndMOConnections, 1);
  EXPECT_EQ(s.MOHTTPQuestTimeout, 10000);
  EXPECT_FALSE(s.EnableHTTPClient);
  EXPECT_EQ(s.Certificate, "server.pem");
  EXPECT_EQ(s.SP_UpdateSubmit, "uspUpdateSubmitState");
  EXPECT_EQ(s.SP_DelSubmit, "uspMoveSubmitToLog");
  EXPECT_EQ(s.SP_AddDeliver, "uspAddDeliver");
  EXPECT_EQ(s.SP_AddStatusReport, "uspAddStatusReport");
  EXPECT_EQ(s.MTSpeedLimit, 20);
  EXPECT_EQ(s.WorkThreads, 500);
  EXPECT_EQ(s.SocketTimeout, 25);
  EXPECT_EQ(s.ConnectionTimeout, 1800);
  EXPECT_EQ(s.ReConnectSMGTimesOnStart, 3);
  EXPECT_EQ(s.ReConnectSMGInterval, 3);
  // Reading must not create the key, so not even the HKLM folder may appear.
  EXPECT_FALSE(std::filesystem::exists(tmp.Dir() + "/HKLM"));

  relay::DerivedSettings d = relay::DeriveSettings(s);
  // With DataSource and the password empty, the DSN and Pwd attributes stay present but empty.
  EXPECT_EQ(d.ConnectionString, "DSN=;Uid=user_cmpp;Pwd=;");
  EXPECT_EQ(d.PollStatement, "SELECT TOP 20 * FROM Submit WHERE SubmitState = 0");
  EXPECT_EQ(d.TerminalNumberWidth, 32);
  // MTAndMOConnections defaults to 1, so AnyConnectionConfigured is true even with no key stored.
  EXPECT_EQ(d.MergeLongMO, 1u);
  EXPECT_EQ(d.DeliverExpiredPartsAlone, 1u);
  EXPECT_EQ(d.LongMOMaxParts, 10000u);
  EXPECT_EQ(d.StartupAttempts, 3u);
  EXPECT_EQ(d.PoolLoadThrottle, 1u);
  EXPECT_EQ(d.ForwardMOsOverHttp, 0u);
  EXPECT_EQ(d.MOHTTPQuestTimeout, std::chrono::milliseconds(10000));
  EXPECT_TRUE(d.AnyConnectionConfigured);
}

TEST(Settings, StoredValuesPasswordsAndOddTypes) {
  TempRegistry tmp;
  TempKeys keys;
  relay::SettingsSection w = relay::SettingsSection::Open();
  reg::Value pwd;
  ASSERT_TRUE(relay::SettingsSection::Password("DBPassword", "db;secret", pwd));
  // 65536 + 8901 = 74437 is stored as is; the listener port is taken modulo 65536, which gives
  // back 8901.
  ASSERT_EQ(w.Store({relay::SettingsSection::Number("HTTPPort", 65536 + 8901),
                     relay::SettingsSection::Text("DataSource", "provider"),
                     relay::SettingsSection::Boolean("EnableHTTPClient", true), pwd,
                     relay::SettingsSection::Text("SPPassword", "typed in the clear"),
                     relay::SettingsSection::Text("SMGVersion", "32"),     // a number stored as text
                     relay::SettingsSection::Text("MTSpeedLimit", "many"),  // not a number: default
                     relay::SettingsSection::Text("AsiaInfoSMG", "True"),
                     relay::SettingsSection::Number("MTAndMOConnections", 0),
                     relay::SettingsSection::Number("LongMOMaxParts", 250)}),
            0);
  // The protected DBPassword must not hold its clear text anywhere in the stored file.
  EXPECT_EQ(ReadFile(ParametersFolder(tmp) + "/.values").find("db;secret"), std::string::npos);

  relay::RelaySettings s = relay::ReadRelaySettings(relay::SettingsSection::Open(), 2);
  EXPECT_EQ(s.LogLevel, 2);
  EXPECT_EQ(s.HttpListenPort(), 8901);  // used modulo 65536
  EXPECT_EQ(s.DataSource, "provider");
  EXPECT_TRUE(s.EnableHTTPClient);
  EXPECT_EQ(s.DBPassword, "db;secret");
  // A password stored as plain text is accepted and read back unchanged.
  EXPECT_EQ(s.SPPassword, "typed in the clear");
  EXPECT_EQ(s.SMGVersion, 32);
  // "many" is not a whole number, so GetInteger returns MTSpeedLimit's default of 20.
  EXPECT_EQ(s.MTSpeedLimit, 20);
  EXPECT_TRUE(s.AsiaInfoSMG);

  relay::DerivedSettings d = relay::DeriveSettings(s);
  EXPECT_EQ(d.ConnectionString, "DSN=provider;Uid=user_cmpp;Pwd={db;secret};");
  // SMGVersion 32, read from text, selects the 21-character terminal number width.
  EXPECT_EQ(d.TerminalNumberWidth, 21);
  EXPECT_EQ(d.ForwardMOsOverHttp, 1u);
  // MTAndMOConnections is stored as 0 and MO and MT connections default to 0, so no connection is
  // configured.
  EXPECT_FALSE(d.AnyConnectionConfigured);
  EXPECT_EQ(d.LongMOMaxParts, 250u);
  // Setting -1 after reading shows that DeriveSettings, not the store, turns a negative part count
  // into 10000.
  s.LongMOMaxParts = -1;  // no store without room: the default
  EXPECT_EQ(relay::DeriveSettings(s).LongMOMaxParts, 10000u);
  // The log form of the connection string always leaves Pwd empty.
  EXPECT_EQ(relay::ConnectionStringForLog(s.DataSource, s.DBUser), "DSN=provider;Uid=user_cmpp;Pwd=;");

  // A password protected with another machine's key reads as empty and is logged by name only.
  std::filesystem::remove(keys.MachineKey());
  reg::Value other;
  ASSERT_TRUE(relay::SettingsSection::Password("Unused", "x", other));  // makes a new key
  CaptureSink sink;
  SinkScope scope(&sink);
  EXPECT_EQ(relay::ReadRelaySettings(relay::SettingsSection::Open(), 2).DBPassword, "");
  // Only DBPassword fails: SPPassword is in the clear and AdminPassword is absent, so exactly one
  // line is logged.
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_NE(sink.lines[0].second.find("DBPassword"), std::string::npos);
  EXPECT_EQ(sink.lines[0].second.find("secret"), std::string::npos);
}

TEST(Settings, SpeedLimitOfZeroOrLessIsRefusedWithALine) {
  TempRegistry tmp;
  for (int32_t stored : {0, -5, 1, 250}) {
    SCOPED_TRACE(stored);
    // Store replaces the whole key, so each pass starts from a section that holds only
    // MTSpeedLimit; the sink is installed afterwards so only the read is captured.
    ASSERT_EQ(relay::SettingsSection::Open().Store({relay::SettingsSection::Number("MTSpeedLimit", stored)}), 0);
    CaptureSink sink;
    SinkScope scope(&sink);
    const relay::RelaySettings s = relay::ReadRelaySettings(relay::SettingsSection::Open(), 2);
    // 1 and 250 are kept; 0 and -5 fall back to 20 and log one kLogError line, for example
    // "MTSpeedLimit -5 is out of range".
    EXPECT_EQ(s.MTSpeedLimit, stored >= 1 ? stored : 20);
    ASSERT_EQ(sink.lines.size(), stored >= 1 ? 0u : 1u);
    if (stored < 1) {
      EXPECT_EQ(sink.lines[0].first, relay::kLogError);
      EXPECT_NE(sink.lines[0].second.find("MTSpeedLimit " + std::to_string(stored) + " is out of range"),
                std::string::npos);
    }
  }
}

// A value holding ';' or starting with '{' is wrapped in braces and any '}' inside is doubled:
// "x}y" becomes "{x}}y}" and "{u" becomes "{{u}", while "p" stays bare.
TEST(Settings, ConnectionStringQuotesValuesThatCouldAddAttributes) {
  struct Case {
    const char *ds, *user, *pwd, *want;
  } cases[] = {
      {"dsn", "u", "p", "DSN=dsn;Uid=u;Pwd=p;"},
      {"dsn", "u", "a;DSN=evil", "DSN=dsn;Uid=u;Pwd={a;DSN=evil};"},
      {"dsn", "u", "x}y", "DSN=dsn;Uid=u;Pwd={x}}y};"},
      {"dsn", "{u", "", "DSN=dsn;Uid={{u};Pwd=;"},
  };
  for (const Case& c : cases) EXPECT_EQ(relay::BuildConnectionString(c.ds, c.user, c.pwd), c.want) << c.pwd;
}

// DBType is matched case-sensitively against "mssql", "mysql" and "oracle"; anything else leaves
// the poll statement empty and logs kUnsupportedDbTypeLine once at level 1.
TEST(Settings, PollStatementByDbType) {
  struct Case {
    const char* type;
    int32_t limit;
    const char* want;  // nullptr: not supported
  } cases[] = {
      {"mssql", 20, "SELECT TOP 20 * FROM Submit WHERE SubmitState = 0"},
      {"mysql", 20, "SELECT * FROM Submit WHERE SubmitState = 0 LIMIT 20"},
      {"oracle", 1, "SELECT * FROM \"Submit\" WHERE \"SubmitState\" = 0 AND ROWNUM <= 1"},
      {"MYSQL", 20, nullptr},
      {"Mssql", 20, nullptr},
      {"", 20, nullptr},
      {"postgres", 20, nullptr},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    SinkScope scope(&sink);
    relay::RelaySettings s = relay::DefaultRelaySettings(2);
    s.DBType = c.type;
    s.MTSpeedLimit = c.limit;
    relay::DerivedSettings d = relay::DeriveSettings(s);
    EXPECT_EQ(d.DbTypeSupported, c.want != nullptr) << c.type;
    EXPECT_EQ(d.PollStatement, c.want ? c.want : "") << c.type;
    if (c.want) {
      EXPECT_TRUE(sink.lines.empty());
    } else {
      ASSERT_EQ(sink.lines.size(), 1u) << c.type;
      EXPECT_EQ(sink.lines[0], std::make_pair(1, std::string(relay::kUnsupportedDbTypeLine)));
    }
  }
}

TEST(Settings, TerminalNumberWidthBySmgVersion) {
  // Versions up to 32 give 21 characters; 33 and above give 32.
  for (auto [version, width] : {std::pair{0, 21}, {32, 21}, {33, 32}, {48, 32}, {100, 32}})
    EXPECT_EQ(relay::TerminalNumberWidth(version), width) << version;
}

TEST(Settings, AdminPasswordIsStoredProtected) {
  TempRegistry tmp;
  TempKeys keys;
  std::string err;
  // An empty admin password is refused with kInvalidParameter before anything is written.
  EXPECT_EQ(relay::SetAdminPassword("", &err), reg::error::kInvalidParameter);
  ASSERT_EQ(relay::SetAdminPassword("Adm1n pass", &err), 0) << err;
  std::string file = ReadFile(ParametersFolder(tmp) + "/.values");
  EXPECT_EQ(file.find("Adm1n pass"), std::string::npos);
  // The file holds the protected form, found by its marker, and never the clear text; reading it
  // back gives the clear text again.
  EXPECT_NE(file.find(platform::protect::kMarker), std::string::npos);
  EXPECT_EQ(relay::ReadRelaySettings(relay::SettingsSection::Open(), 2).AdminPassword, "Adm1n pass");

  // A store the caller may not write.
  ASSERT_EQ(chmod((ParametersFolder(tmp) + "/.values").c_str(), 0444), 0);
  EXPECT_EQ(relay::SetAdminPassword("other", &err), reg::error::kAccessDenied);
  EXPECT_NE(err.find("error 5"), std::string::npos);
}

TEST(Settings, FieldTableCoversTheSettingsOnce) {
  // Every page field names a member of its kind; ReadRelaySettings relies on it.
  auto fields = relay::ParameterFields();
  // The table has 25 entries and each sets exactly one of number, text or flag, matching its kind.
  ASSERT_EQ(fields.size(), 25u);
  for (const auto& f : fields) {
    int set = (f.number != nullptr) + (f.text != nullptr) + (f.flag != nullptr);
    EXPECT_EQ(set, 1) << f.key;
    EXPECT_EQ(f.kind == relay::FieldKind::Integer, f.number != nullptr) << f.key;
    EXPECT_EQ(f.kind == relay::FieldKind::CheckBox, f.flag != nullptr) << f.key;
    if (f.kind == relay::FieldKind::Integer) {
      EXPECT_LT(f.min, f.max) << f.key;
    }
    // FindParameterField returning this same entry shows that no two entries share a key.
    EXPECT_EQ(relay::FindParameterField(f.key), &f);
  }
}

// A bad line in the values file: the other settings still apply, the line is
// reported at level 1 with its file and number, and the form can still store.
TEST(Settings, ABadLineCostsOnlyItsOwnValue) {
  TempRegistry tmp;
  TempKeys keys;
  relay::SettingsSection w = relay::SettingsSection::Open();
  ASSERT_EQ(w.Store({relay::SettingsSection::Number("HTTPPort", 8999)}), 0);
  const std::string file = ParametersFolder(tmp) + "/.values";
  std::ofstream(file, std::ios::app) << "\"DBType\"=\"mysql\n\"DataSource\"=\"provider\"\n";

  CaptureSink sink;
  SinkScope scope(&sink);
  relay::SettingsSection section = relay::SettingsSection::Open();
  EXPECT_EQ(section.OpenError(), 0);
  relay::RelaySettings s = relay::ReadRelaySettings(section, 2);
  EXPECT_EQ(s.HTTPPort, 8999);
  EXPECT_EQ(s.DataSource, "provider");
  EXPECT_EQ(s.DBType, "mssql");  // the bad line's value: the default
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].first, relay::kLogSevere);
  // The damaged line is reported once at kLogSevere, with the file path and line number.
  EXPECT_EQ(sink.lines[0].second, "ERROR|Settings file " + file + " line 2 cannot be read, skipped");

  // Store writes the file again from the values it is given, so the damaged line is dropped and
  // reading again logs nothing new.
  ASSERT_EQ(section.Store({relay::SettingsSection::Text("DBType", "mysql")}), 0);
  EXPECT_EQ(relay::ReadRelaySettings(relay::SettingsSection::Open(), 2).DBType, "mysql");
  EXPECT_EQ(sink.lines.size(), 1u);  // the rewritten file is clean
}
