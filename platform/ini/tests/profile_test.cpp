/*
 * Runs the profile functions against one temporary file per test. The fixture names the file by
 * process id and test name, and removes it before and after each test. Content reads back the raw
 * bytes, so tests can check the exact layout and line endings the writer produced.
 */
#include "platform/ini/Profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace platform;

namespace {

struct IniFile : ::testing::Test {
  std::string path;
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests from sharing a file.
    path = (std::filesystem::temp_directory_path() / ("profile_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                                      ".ini"))
               .string();
    // Removes any leftover from an earlier crashed run, so each test starts without a file.
    std::filesystem::remove(path);
  }
  void TearDown() override { std::filesystem::remove(path); }
  std::string Content() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST_F(IniFile, MissingFileSectionOrKeyGiveTheDefault) {
  EXPECT_EQ(GetPrivateProfileString("s", "k", "def", 1000, path), "def");
  EXPECT_EQ(GetPrivateProfileInt("s", "n", 7, path), 7);
  // Once the file exists, another section or a missing key must still give the default.
  ASSERT_TRUE(WritePrivateProfileString("s", "k", "v", path));
  EXPECT_EQ(GetPrivateProfileString("other", "k", "def", 1000, path), "def");
  EXPECT_EQ(GetPrivateProfileString("s", "missing", "def", 1000, path), "def");
}

TEST_F(IniFile, WritesCreateReplaceInPlaceAndMatchWithoutCase) {
  ASSERT_TRUE(WritePrivateProfileString("database", "datasource", "dsn1", path));
  ASSERT_TRUE(WritePrivateProfileString("database", "dbuser", "u", path));
  ASSERT_TRUE(WritePrivateProfileString("submit", "sendcount", "3", path));
  ASSERT_TRUE(WritePrivateProfileString("DATABASE", "DataSource", "dsn2", path));
  // The second datasource write replaces its line in place, and the new section is appended at the
  // end.
  EXPECT_EQ(Content(), "[database]\r\ndatasource=dsn2\r\ndbuser=u\r\n[submit]\r\nsendcount=3\r\n");
  EXPECT_EQ(GetPrivateProfileString("Database", "DBUSER", "", 1000, path), "u");
  ASSERT_TRUE(WritePrivateProfileString("database", "empty", "", path));
  // An empty stored value is found, so the default is not used.
  EXPECT_EQ(GetPrivateProfileString("database", "empty", "def", 1000, path), "");
}

TEST_F(IniFile, ValuesAreCutToTheBufferAndNumbersReadByLeadingDigits) {
  ASSERT_TRUE(WritePrivateProfileString("s", "long", std::string(1500, 'x'), path));
  EXPECT_EQ(GetPrivateProfileString("s", "long", "", 1000, path).size(), 999u);
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"42", 42}, {"12abc", 12}, {"abc", 0}, {"-5", -5}, {" 9 ", 9}};
  for (const Case& c : cases) {
    ASSERT_TRUE(WritePrivateProfileString("n", "v", c.value, path));
    EXPECT_EQ(GetPrivateProfileInt("n", "v", 1, path), c.expected) << c.value;
  }
}

TEST_F(IniFile, UnwritableFolderFails) {
  // The temporary file cannot be opened in a missing folder, so the write returns false.
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", "/nonexistent-folder/x/setting.ini"));
}
