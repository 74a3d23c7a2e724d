// The settings record and its setting.ini: defaults, the order of a new
// file, replacing in place, line breaks, the count and the protected password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/gbk.h"
#include "platform/protect/Protect.h"
#include "sendprobe/ProbeSettings.h"
#include "sendprobe/tests/TestSupport.h"

using sendprobe::CProbeSettings;
using sendprobe_test::TempHome;

namespace {

void Fill(CProbeSettings& s) {
  s.m_strDataSource = "provider";
  s.m_strDBUser = "sp";
  s.m_strDBPassword = "pa55word";
  s.m_strAddSubmit = "uspAddSubmit";
  s.m_strMobile = "13800138000";
  s.m_strSPNumber = "10655";
  s.m_strSMSMessage = "\xC4\xE3\xBA\xC3";  // GBK for 你好
  s.m_strServiceID = "HELP";
  s.m_strFeeType = "01";
  s.m_strFeeCode = "000";
  s.m_strLinkID = "";
  s.m_nSendCount = 3;
}

std::string Value(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& l : lines)
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  return "<missing>";
}

}  // namespace

TEST(ProbeSettings, WithoutAFileEveryValueHasItsDefault) {
  TempHome home;
  CProbeSettings s;
  EXPECT_EQ(s.m_nSendCount, 1u);
  EXPECT_TRUE(s.m_strDataSource.empty());
  s.Load("setting.ini");
  EXPECT_EQ(s.m_strFilePath, home.Ini());
  for (const std::string* v : {&s.m_strDataSource, &s.m_strDBUser, &s.m_strMobile, &s.m_strSPNumber,
                               &s.m_strSMSMessage, &s.m_strServiceID, &s.m_strFeeType, &s.m_strFeeCode,
                               &s.m_strLinkID})
    EXPECT_EQ(*v, "Not found");
  EXPECT_EQ(s.m_strDBPassword, "");
  EXPECT_EQ(s.m_strAddSubmit, "uspAddSubmit");
  EXPECT_EQ(s.m_nSendCount, 1u);
  EXPECT_FALSE(home.IniExists());
}

TEST(ProbeSettings, ANewFileHoldsTheKeysInSaveOrderAndReadsBack) {
  TempHome home;
  CProbeSettings s;
  Fill(s);
  ASSERT_TRUE(s.Save("setting.ini"));

  const std::vector<std::string> lines = home.IniLines();
  std::vector<std::string> keys;
  for (const std::string& l : lines) keys.push_back(l.substr(0, l.find('=')));
  const std::vector<std::string> order = {"[database]", "datasource", "dbuser",     "dbpassword", "addsubmit",
                                          "[submit]",   "sendcount",  "mobile",     "spnumber",   "smsmessage",
                                          "serviceid",  "feetype",    "feecode",    "linkid"};
  EXPECT_EQ(keys, order);
  EXPECT_EQ(Value(lines, "sendcount"), "3");
  EXPECT_EQ(Value(lines, "linkid"), "");
  // The file holds UTF-8; the record keeps GBK.
  EXPECT_EQ(Value(lines, "smsmessage"), "\xE4\xBD\xA0\xE5\xA5\xBD");
  // The password is never in the clear.
  const std::string stored = Value(lines, "dbpassword");
  EXPECT_TRUE(platform::protect::IsProtected(stored)) << stored;
  EXPECT_EQ(home.ReadIni().find("pa55word"), std::string::npos);

  CProbeSettings back;
  back.Load("setting.ini");
  EXPECT_EQ(back.m_strDBPassword, "pa55word");
  EXPECT_EQ(back.m_strSMSMessage, s.m_strSMSMessage);
  EXPECT_EQ(back.m_strLinkID, "");
  EXPECT_EQ(back.m_nSendCount, 3u);
}

TEST(ProbeSettings, AnExistingFileKeepsItsOrderAndOtherLines) {
  TempHome home;
  home.WriteIni(
      "; probe\r\n[submit]\r\nlinkid=L1\r\nMOBILE=139\r\nextra=keep\r\n[database]\r\ndbuser=old\r\n"
      "DataSource=olddsn\r\n");
  CProbeSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.m_strMobile, "139");  // keys without regard to case
  EXPECT_EQ(s.m_strDataSource, "olddsn");
  EXPECT_EQ(s.m_strLinkID, "L1");
  Fill(s);
  ASSERT_TRUE(s.Save("setting.ini"));

  const std::vector<std::string> lines = home.IniLines();
  // Keys the file lacked follow the section's last key.
  std::vector<std::string> expected = {"; probe", "[submit]", "linkid=", "MOBILE=13800138000", "extra=keep",
                                       "sendcount=3", "spnumber=10655", "smsmessage=\xE4\xBD\xA0\xE5\xA5\xBD",
                                       "serviceid=HELP", "feetype=01", "feecode=000", "[database]", "dbuser=sp",
                                       "DataSource=provider"};
  // Replaced in their lines; dbpassword and addsubmit follow the last key of [database].
  std::vector<std::string> got = lines;
  ASSERT_EQ(got.size(), expected.size() + 2);
  EXPECT_EQ(got[14].rfind("dbpassword={KPROT1}", 0), 0u) << got[14];
  EXPECT_EQ(got[15], "addsubmit=uspAddSubmit");
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST(ProbeSettings, LineBreaksAreStoredAsBackslashN) {
  TempHome home;
  struct Case {
    std::string written;
    std::string stored;
    std::string read;
  };
  const Case cases[] = {
      {"ab\r\ncd", "ab\\ncd", "ab\ncd"},
      {"ab\ncd", "ab\\ncd", "ab\ncd"},
      {"ab\rcd", "ab\\ncd", "ab\ncd"},
      {"a\r\n\r\nb\n\r", "a\\n\\nb\\n\\n", "a\n\nb\n\n"},
      {"typed \\n here", "typed \\n here", "typed \n here"},  // a typed backslash-n comes back as a break
      {"\\\\n", "\\\\n", "\\\n"},
  };
  for (const Case& c : cases) {
    CProbeSettings s;
    s.Load("setting.ini");
    s.m_strSMSMessage = c.written;
    ASSERT_TRUE(s.Save("setting.ini"));
    EXPECT_EQ(Value(home.IniLines(), "smsmessage"), c.stored) << c.written;
    CProbeSettings back;
    back.Load("setting.ini");
    EXPECT_EQ(back.m_strSMSMessage, c.read) << c.written;
  }
}

TEST(ProbeSettings, SendCountAndLongValues) {
  TempHome home;
  const std::pair<std::string, uint32_t> counts[] = {{"sendcount=7", 7}, {"sendcount=12x", 12},
                                                     {"sendcount=abc", 0}, {"sendcount=", 0},
                                                     {"other=1", 1}};
  for (const auto& [line, want] : counts) {
    home.WriteIni("[submit]\r\n" + line + "\r\n");
    CProbeSettings s;
    s.Load("setting.ini");
    EXPECT_EQ(s.m_nSendCount, want) << line;
  }

  // A value of more than 999 bytes is cut on reading.
  home.WriteIni("[submit]\r\nsmsmessage=" + std::string(1500, 'x') + "\r\nmobile=\r\n");
  CProbeSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.m_strSMSMessage, std::string(999, 'x'));
  EXPECT_EQ(s.m_strMobile, "");  // present but empty is not the default
}

// A long value is cut on a character of the file's text and converted once:
// it reads as the same text, shorter, and is written back as what was read.
TEST(ProbeSettings, LongValuesAreCutOnACharacterAndWrittenBackUnharmed) {
  // Built by appending: GCC 12 misreads "literal" + temporary as an overlapping copy.
  auto repeat = [](const std::string& s, size_t n, const char* prefix = "") {
    std::string out = prefix;
    while (n--) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string stored;    // the file's bytes
    std::string expected;  // UTF-8 of what the record holds after the cut
  } cases[] = {
      {"a and 400 of 测", repeat("测", 400, "a"), repeat("测", 332, "a")},
      {"UTF-16 low bytes 0xD8-0xDB", repeat("四进付", 150), repeat("四进付", 111)},
      {"line breaks inside", repeat("测\\n", 300), repeat("测\n", 199).append("测\\")},
      {"full width", repeat("Ｍ", 400, "x"), repeat("Ｍ", 332, "x")},
      {"GBK from Windows", std::string("a").append(platform::Utf8ToGbk(repeat("测", 600))), repeat("测", 499, "a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.WriteIni("[submit]\r\nsmsmessage=" + c.stored + "\r\n");
    CProbeSettings s;
    s.Load("setting.ini");
    EXPECT_EQ(s.m_strSMSMessage, platform::Utf8ToGbk(c.expected));
    ASSERT_TRUE(s.Save("setting.ini"));
    CProbeSettings again;
    again.Load("setting.ini");
    // (A GBK file's text grows as UTF-8 and may be cut once more.)
    const std::string& shorter = again.m_strSMSMessage.size() < s.m_strSMSMessage.size() ? again.m_strSMSMessage
                                                                                         : s.m_strSMSMessage;
    EXPECT_EQ(s.m_strSMSMessage.substr(0, shorter.size()), again.m_strSMSMessage);
    std::string line = Value(home.IniLines(), "smsmessage");
    std::u16string ignored;
    EXPECT_TRUE(platform::TryUtf8ToUtf16(line, ignored)) << "written back as UTF-8";
  }
}

TEST(ProbeSettings, PasswordInTheClearIsReadAndStoredProtectedNextTime) {
  TempHome home;
  home.WriteIni("[database]\r\ndbpassword=plain;pw\r\n");
  CProbeSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.m_strDBPassword, "plain;pw");
  ASSERT_TRUE(s.Save("setting.ini"));
  const std::string stored = Value(home.IniLines(), "dbpassword");
  EXPECT_TRUE(platform::protect::IsProtected(stored)) << stored;
  EXPECT_EQ(home.ReadIni().find("plain;pw"), std::string::npos);
  CProbeSettings back;
  back.Load("setting.ini");
  EXPECT_EQ(back.m_strDBPassword, "plain;pw");
}

TEST(ProbeSettings, AnotherUsersPasswordIsNeitherUsedNorDestroyed) {
  TempHome home;
  std::string foreign;
  {
    // Protected with a key of its own, as another user's file would be.
    const std::string key = home.Dir() + "/other.key";
    setenv("KESTREL_USER_KEY_FILE", key.c_str(), 1);
    ASSERT_TRUE(platform::protect::Protect(platform::protect::Scope::CurrentUser, "theirs", foreign));
    setenv("KESTREL_USER_KEY_FILE", (home.Dir() + "/user.key").c_str(), 1);
  }
  home.WriteIni("[database]\r\ndbpassword=" + foreign + "\r\n");
  CProbeSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.m_strDBPassword, "");
  ASSERT_TRUE(s.Save("setting.ini"));
  EXPECT_EQ(Value(home.IniLines(), "dbpassword"), foreign);

  // A new password replaces it.
  s.m_strDBPassword = "mine";
  ASSERT_TRUE(s.Save("setting.ini"));
  CProbeSettings back;
  back.Load("setting.ini");
  EXPECT_EQ(back.m_strDBPassword, "mine");
}

TEST(ProbeSettings, FailedWritesMakeSaveFalseAndNeverLeaveTheClearPassword) {
  TempHome home;
  {
    // No key can be made (its folder would be a file): every other key is
    // written, the password is not.
    std::ofstream(home.Dir() + "/blocker") << "x";
    setenv("KESTREL_USER_KEY_FILE", (home.Dir() + "/blocker/user.key").c_str(), 1);
    CProbeSettings s;
    Fill(s);
    EXPECT_FALSE(s.Save("setting.ini"));
    const std::vector<std::string> lines = home.IniLines();
    EXPECT_EQ(Value(lines, "dbpassword"), "<missing>");
    EXPECT_EQ(Value(lines, "linkid"), "");
    EXPECT_EQ(home.ReadIni().find("pa55word"), std::string::npos);
    setenv("KESTREL_USER_KEY_FILE", (home.Dir() + "/user.key").c_str(), 1);
  }
  {
    setenv("SENDPROBE_HOME", (home.Dir() + "/missing-folder").c_str(), 1);
    CProbeSettings s;
    Fill(s);
    EXPECT_FALSE(s.Save("setting.ini"));
    EXPECT_EQ(s.m_strFilePath, home.Dir() + "/missing-folder/setting.ini");
    setenv("SENDPROBE_HOME", home.Dir().c_str(), 1);
  }
}

TEST(ProbeSettings, TheFileLiesBesideTheExecutable) {
  using sendprobe::PathBesideExecutable;
  EXPECT_EQ(PathBesideExecutable("/opt/kestrelsoft/probe/SendProbe", "setting.ini"),
            "/opt/kestrelsoft/probe/setting.ini");
  // UTF-8 and GBK folder names; 乗 is 0x81 0x5C in GBK.
  EXPECT_EQ(PathBesideExecutable("/opt/\xE6\x95\xB0\xE6\x8D\xAE/SendProbe", "setting.ini"),
            "/opt/\xE6\x95\xB0\xE6\x8D\xAE/setting.ini");
  EXPECT_EQ(PathBesideExecutable("/opt/\x81\x5C/SendProbe", "setting.ini"), "/opt/\x81\x5C/setting.ini");
  EXPECT_EQ(PathBesideExecutable("/SendProbe", "setting.ini"), "/setting.ini");
  EXPECT_EQ(PathBesideExecutable("SendProbe", "setting.ini"), "setting.ini");

  const char* home = getenv("SENDPROBE_HOME");
  const std::string saved = home ? home : "";
  unsetenv("SENDPROBE_HOME");
  std::string exe(PATH_MAX, '\0');
  exe.resize(static_cast<size_t>(readlink("/proc/self/exe", exe.data(), exe.size())));
  EXPECT_EQ(sendprobe::SettingsFilePath("setting.ini"), exe.substr(0, exe.rfind('/') + 1) + "setting.ini");
  if (home) setenv("SENDPROBE_HOME", saved.c_str(), 1);
}

TEST(ProbeSettingsText, FileTextIsUtf8AndWindowsFilesStillRead) {
  // A file written on Windows holds GBK; it still reads as the same text.
  EXPECT_EQ(platform::FileTextToGbk("\xC4\xE3\xBA\xC3"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(platform::FileTextToGbk("\xE4\xBD\xA0\xE5\xA5\xBD"), "\xC4\xE3\xBA\xC3");
  EXPECT_EQ(platform::GbkToFileText("\xC4\xE3\xBA\xC3"), "\xE4\xBD\xA0\xE5\xA5\xBD");
}
