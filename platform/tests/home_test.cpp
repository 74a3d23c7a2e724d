/*
 * Tests the folder helpers against a scratch folder, with HOME and the XDG variables redirected
 * into it. The config and data bases follow XDG_CONFIG_HOME or XDG_DATA_HOME only when absolute,
 * and otherwise HOME. A program keeps the given executable folder while it is writable; otherwise
 * it moves under the user's base folder, made with mode 0700. CopyStarterFile copies the
 * ".default" starter once as mode 0600, never over an existing file or through a link, and leaves
 * no temporary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/home_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      // nullopt records a variable that was unset, so TearDown unsets it again instead of setting
      // it to an empty value.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // Restores each variable as it was before SetUp, whatever the test changed.
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code overloads keep TearDown from throwing when a folder is missing, as ro is in
    // tests that never make it.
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
  // With or without a trailing slash on the input, the result ends in exactly one slash.
  EXPECT_EQ(ProgramHomeFolder(dir_ + "/bin", UserFolder::Data, "gwsim"), dir_ + "/bin/");
  EXPECT_EQ(ProgramHomeFolder(dir_ + "/bin/", UserFolder::Data, "gwsim"), dir_ + "/bin/");
  EXPECT_FALSE(fs::exists(dir_ + "/home"));  // nothing made in the user's folders
  // An empty folder gives an empty result.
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
    // No XDG_CONFIG_HOME is set here, so Config falls back to HOME/.config, while Data follows
    // XDG_DATA_HOME.
    EXPECT_EQ(ProgramHomeFolder(exe, UserFolder::Config, "SendProbe"), dir_ + "/home/.config/kestrelsoft/SendProbe/")
        << exe;
    EXPECT_EQ(ProgramHomeFolder(exe, UserFolder::Data, "gwsim"), dir_ + "/data/kestrelsoft/gwsim/") << exe;
  }
  // Each folder made on the way under HOME, HOME included, and the program's data folder must be
  // owner-only 0700.
  for (const std::string& made : {dir_ + "/home", dir_ + "/home/.config", dir_ + "/home/.config/kestrelsoft",
                                  dir_ + "/home/.config/kestrelsoft/SendProbe", dir_ + "/data/kestrelsoft/gwsim"}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace

namespace {

// Returns what could be read, or an empty string when the file cannot be opened, so a missing file
// and an empty one read alike.
std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// An ASSERT failure here only returns from this helper; the calling test carries on.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

TEST_F(HomeFolderTest, FirstStartCopiesTheStarterFileOnceAndPrivately) {
  // A folder name with a space and non-ASCII characters, so paths are checked to pass through
  // unchanged.
  const std::string exe = dir_ + "/bin 四进付", home = dir_ + "/home";
  fs::create_directories(exe);
  fs::create_directories(home);
  // The starter holds non-ASCII text and bytes that are not valid UTF-8, so only a byte-exact copy
  // matches.
  const std::string starter = "[serv_cfg]\nservip=127.0.0.1\n; 四 进 付 \xF0\x9F\x98\x80 \xFF\xFE\n";
  WriteFile(exe + "/setting.ini.default", starter);

  // Copies exe/setting.ini.default to home/setting.ini; true means a copy was made.
  EXPECT_TRUE(platform::CopyStarterFile(exe, home, "setting.ini"));
  EXPECT_EQ(ReadFile(home + "/setting.ini"), starter);
  struct stat st {};
  ASSERT_EQ(stat((home + "/setting.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a starter may gain secrets later

  // The user's own file, even an empty one, is never replaced.
  WriteFile(home + "/setting.ini", "");
  EXPECT_FALSE(platform::CopyStarterFile(exe, home, "setting.ini"));
  EXPECT_EQ(ReadFile(home + "/setting.ini"), "");
  // Nor is a link planted at its place followed.
  fs::remove(home + "/setting.ini");
  fs::create_symlink(dir_ + "/elsewhere", home + "/setting.ini");
  EXPECT_FALSE(platform::CopyStarterFile(exe, home, "setting.ini"));
  // The link's target must not appear, which shows the copy did not open the file through the
  // link.
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));

  // Without a starter nothing is made, and the Parts' read defaults apply.
  EXPECT_FALSE(platform::CopyStarterFile(exe, home, "intro.txt"));
  EXPECT_FALSE(fs::exists(home + "/intro.txt"));
  std::vector<std::string> left;  // no temporary copy left behind
  // Only one entry is expected, so the unspecified iteration order of directory_iterator does not
  // matter.
  for (const auto& e : fs::directory_iterator(home)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"setting.ini"});
}
