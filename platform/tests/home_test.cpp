#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/home.h"

namespace fs = std::filesystem;
using platform::ProgramHomeFolder;
using platform::UserBaseFolder;
using platform::UserFolder;

namespace {

// A scratch folder and HOME / XDG_* pointed into it; everything restored after.
class HomeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/home_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::permissions(dir_ + "/ro", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HomeFolderTest, BaseFoldersFollowTheVariablesElseHome) {
  EXPECT_EQ(UserBaseFolder(UserFolder::Config), dir_ + "/home/.config");
  EXPECT_EQ(UserBaseFolder(UserFolder::Data), dir_ + "/home/.local/share");
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(UserBaseFolder(UserFolder::Config), "/x/config");
  EXPECT_EQ(UserBaseFolder(UserFolder::Data), dir_ + "/home/.local/share");
}

TEST_F(HomeFolderTest, WritableExecutableFolderStays) {
  fs::create_directories(dir_ + "/bin");
  EXPECT_EQ(ProgramHomeFolder(dir_ + "/bin", UserFolder::Data, "gwsim"), dir_ + "/bin/");
  EXPECT_EQ(ProgramHomeFolder(dir_ + "/bin/", UserFolder::Data, "gwsim"), dir_ + "/bin/");
  EXPECT_FALSE(fs::exists(dir_ + "/home"));  // nothing made in the user's folders
  EXPECT_EQ(ProgramHomeFolder("", UserFolder::Data, "gwsim"), "");
}

TEST_F(HomeFolderTest, UnwritableExecutableFolderMovesToTheUsersFolderMadePrivate) {
  // A folder that is gone is unwritable for root too; a read-only one only for others.
  std::vector<std::string> unwritable = {dir_ + "/gone"};
  fs::create_directories(dir_ + "/ro");
  chmod((dir_ + "/ro").c_str(), 0555);
  if (geteuid() != 0) unwritable.push_back(dir_ + "/ro");
  setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  for (const std::string& exe : unwritable) {
    EXPECT_EQ(ProgramHomeFolder(exe, UserFolder::Config, "SendProbe"), dir_ + "/home/.config/kestrelsoft/SendProbe/")
        << exe;
    EXPECT_EQ(ProgramHomeFolder(exe, UserFolder::Data, "gwsim"), dir_ + "/data/kestrelsoft/gwsim/") << exe;
  }
  for (const std::string& made : {dir_ + "/home", dir_ + "/home/.config", dir_ + "/home/.config/kestrelsoft",
                                  dir_ + "/home/.config/kestrelsoft/SendProbe", dir_ + "/data/kestrelsoft/gwsim"}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace
