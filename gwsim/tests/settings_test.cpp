// setting.ini: defaults, the save/load round trip with the secrets kept
// protected, and how the four comma lists build the client table.
#include <gtest/gtest.h>

#include "core_support.h"
#include "gwsim/core/ClientTable.h"
#include "gwsim/core/SimSettings.h"
#include "platform/ini/Profile.h"
#include "platform/protect/Protect.h"

using namespace gwsim;
using namespace gwsimtest;

namespace {

std::string Stored(const ScratchHome& home, const std::string& section, const std::string& key) {
  return platform::GetPrivateProfileString(section, key, "<missing>", 65536, home.Path("setting.ini"));
}

}  // namespace

TEST(Settings, MissingFileGivesTheDefaultsAndOneUnusableClient) {
  ScratchHome home;
  CSimSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.path, home.Path("setting.ini"));
  EXPECT_EQ(s.servip, "Not found");
  EXPECT_EQ(s.ismg_id, "Not found");
  EXPECT_EQ(s.miscid, "Not found");
  EXPECT_EQ(s.servport, 0);
  EXPECT_EQ(s.sockettimeout, 0);
  EXPECT_EQ(s.pwd, "");
  auto table = Clients().Snapshot();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].icpid, "Not found");
  EXPECT_EQ(table[0].spid, "Not found");
  EXPECT_EQ(table[0].validip, "Not found");
  EXPECT_EQ(table[0].pwd, "");
}

TEST(Settings, SaveAndLoadKeepEveryValueAndProtectTheSecrets) {
  ScratchHome home;
  // A list written by hand in the clear is read unchanged; "\n" becomes a line feed.
  home.WriteFile("setting.ini",
                 "[serv_cfg]\r\nservip=127.0.0.1\r\nservport=7890\r\nismg_id=123456\r\nmiscid=AB\\nCD\r\n"
                 "sockettimeout=30\r\n[client_cfg]\r\nicpid=SP0001,SP0002\r\npwd=secret1,secret2\r\n"
                 "spid=1065,1066\r\nvalidip=127.0.0.1,10.0.0.2\r\n");
  CSimSettings s;
  s.Load("setting.ini");
  EXPECT_EQ(s.pwd, "secret1,secret2");
  EXPECT_EQ(s.miscid, "AB\nCD");
  EXPECT_EQ(s.sockettimeout, 30);
  ASSERT_TRUE(s.Save("setting.ini"));

  std::string pwd = Stored(home, "client_cfg", "pwd");
  EXPECT_TRUE(platform::protect::IsProtected(pwd));
  EXPECT_EQ(pwd.find("secret"), std::string::npos);
  EXPECT_EQ(Stored(home, "serv_cfg", "servport"), "7890");
  EXPECT_EQ(Stored(home, "serv_cfg", "sockettimeout"), "30");
  EXPECT_EQ(Stored(home, "serv_cfg", "miscid"), "AB\\nCD");  // a line feed stays inside its line

  CSimSettings again;
  again.Load("setting.ini");
  EXPECT_EQ(again.servip, "127.0.0.1");
  EXPECT_EQ(again.servport, 7890);
  EXPECT_EQ(again.ismg_id, "123456");
  EXPECT_EQ(again.miscid, "AB\nCD");
  EXPECT_EQ(again.icpid, "SP0001,SP0002");
  EXPECT_EQ(again.pwd, "secret1,secret2");
  EXPECT_EQ(again.spid, "1065,1066");
  EXPECT_EQ(again.validip, "127.0.0.1,10.0.0.2");
  EXPECT_EQ(again.sockettimeout, 30);
  auto table = Clients().Snapshot();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].pwd, "secret2");
  EXPECT_EQ(table[1].validip, "10.0.0.2");
}

TEST(Settings, ChineseTextsAreGbkInMemoryAndUtf8InTheFile) {
  ScratchHome home;
  CSimSettings s;
  s.Load("setting.ini");
  s.miscid = "\xB2\xE2\xCA\xD4";  // GBK for 测试
  s.pwd = "\xC3\xDC";              // GBK for 密
  ASSERT_TRUE(s.Save("setting.ini"));
  EXPECT_EQ(Stored(home, "serv_cfg", "miscid"), "测试");
  CSimSettings again;
  again.Load("setting.ini");
  EXPECT_EQ(again.miscid, "\xB2\xE2\xCA\xD4");
  EXPECT_EQ(again.pwd, "\xC3\xDC");
}

TEST(Settings, SecretsProtectedWithAnotherKeyAreNotUsedAndFailedWritesAreReported) {
  ScratchHome home;
  CSimSettings s;
  s.Load("setting.ini");
  s.icpid = "SP0001";
  s.pwd = "secret";
  ASSERT_TRUE(s.Save("setting.ini"));
  setenv("KESTREL_USER_KEY_FILE", home.Path("other.key").c_str(), 1);
  std::string dummy;
  ASSERT_TRUE(platform::protect::Protect(platform::protect::Scope::CurrentUser, "x", dummy));  // creates the other key
  CSimSettings other;
  other.Load("setting.ini");
  EXPECT_EQ(other.pwd, "");
  EXPECT_EQ(Clients().Snapshot().at(0).pwd, "");

  // A folder that does not exist cannot take the file; the table is rebuilt all the same.
  setenv("GWSIM_HOME", home.Path("missing/").c_str(), 1);
  other.icpid = "A,B,C";
  EXPECT_FALSE(other.Save("setting.ini"));
  EXPECT_EQ(Clients().Count(), 3);
}

TEST(ClientLists, TheIcpidListSetsTheCountAndShortListsKeepOldValues) {
  ClientTable t;
  t.ParseClientLists("A,B,,D", "p1,p2,p3,p4,p5", "s1,s2,s3,s4", "i1,i2,i3,i4");
  auto e = t.Snapshot();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[2].icpid, "");
  EXPECT_EQ(e[2].pwd, "p3");
  EXPECT_EQ(e[3].spid, "s4");

  // One secret fewer: the last entry keeps its old secret.
  t.ParseClientLists("A,B,C,D", "q1,q2,q3", "s1,s2,s3,s4", "i1,i2,i3,i4");
  e = t.Snapshot();
  EXPECT_EQ(e[2].pwd, "q3");
  EXPECT_EQ(e[3].pwd, "p4");

  // Items stand as they are between the commas; an empty list is one empty entry.
  t.ParseClientLists(" A ", "", "", "");
  e = t.Snapshot();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].icpid, " A ");
  EXPECT_EQ(e[0].pwd, "");
  t.ParseClientLists("", "", "", "");
  EXPECT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Snapshot()[0].icpid, "");
}

TEST(ClientLists, AtMost260EntriesAreKept) {
  std::string icpid, pwd;
  for (int i = 1; i <= 300; ++i) {
    const char* comma = i > 1 ? "," : "";
    icpid.append(comma).append(std::to_string(i));
    pwd.append(comma).append("p").append(std::to_string(i));
  }
  ClientTable t;
  t.ParseClientLists(icpid, pwd, "", "");
  auto e = t.Snapshot();
  ASSERT_EQ(e.size(), 260u);
  EXPECT_EQ(e[259].icpid, "260");
  EXPECT_EQ(e[259].pwd, "p260");
}
