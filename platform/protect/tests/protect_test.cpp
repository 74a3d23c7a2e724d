/*
 * Google Test cases for the protect module. Each test creates TempKeys, which points both key
 * files into a fresh temporary folder for that test alone, so no test touches real keys or sees
 * another test's keys.
 */
#include "platform/protect/Protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/protect/tests/TempKeys.h"

namespace pp = platform::protect;
using kestrel_test::TempKeys;

TEST(Protect, RoundTripInBothScopesWithKeysCreatedPrivate) {
  TempKeys keys;
  // The length is given because the literal holds an embedded NUL and would otherwise stop there;
  // the cases cover empty, plain and binary clear text.
  const std::string binary("pass\0word \xC4\xE3\xBA\xC3\n", 14);
  for (pp::Scope scope : {pp::Scope::CurrentUser, pp::Scope::Machine}) {
    for (const std::string& clear : {std::string(), std::string("s3cret"), binary}) {
      std::string stored, back;
      ASSERT_TRUE(pp::Protect(scope, clear, stored));
      EXPECT_TRUE(pp::IsProtected(stored));
      // A stored value must fit on one line of a settings file.
      EXPECT_EQ(stored.find('\n'), std::string::npos);
      if (!clear.empty()) {
        // The clear text must not appear verbatim inside the stored form.
        EXPECT_EQ(stored.find(clear), std::string::npos);
      }
      EXPECT_EQ(pp::Unprotect(scope, stored, back), pp::Result::Ok);
      EXPECT_EQ(back, clear);
    }
  }
  struct stat st{};
  ASSERT_EQ(stat(keys.UserKey().c_str(), &st), 0);
  // Both key files are created with mode 0600, and the machine key holds exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keys.MachineKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A fresh nonce each time: the same text never gives the same value twice.
  std::string a, b;
  ASSERT_TRUE(pp::Protect(pp::Scope::Machine, "same", a));
  ASSERT_TRUE(pp::Protect(pp::Scope::Machine, "same", b));
  EXPECT_NE(a, b);
}

TEST(Protect, ValueInTheClearIsHandedBackUnchanged) {
  TempKeys keys;
  std::string out;
  EXPECT_EQ(pp::Unprotect(pp::Scope::CurrentUser, "typed by hand", out), pp::Result::Clear);
  EXPECT_EQ(out, "typed by hand");
  EXPECT_EQ(pp::Unprotect(pp::Scope::Machine, "", out), pp::Result::Clear);
  EXPECT_EQ(out, "");
  // Reading never creates a key.
  EXPECT_FALSE(std::filesystem::exists(keys.UserKey()));
  EXPECT_FALSE(std::filesystem::exists(keys.MachineKey()));
}

TEST(Protect, AnotherKeyOrADamagedValueFails) {
  TempKeys keys;
  std::string stored, out;
  ASSERT_TRUE(pp::Protect(pp::Scope::Machine, "s3cret", stored));

  // The other scope's key cannot open it.
  ASSERT_TRUE(pp::Protect(pp::Scope::CurrentUser, "x", out));
  // The user key and the user label differ from the machine ones, so the tag check fails and out
  // is left empty.
  EXPECT_EQ(pp::Unprotect(pp::Scope::CurrentUser, stored, out), pp::Result::Failed);
  EXPECT_TRUE(out.empty());

  // Tampered bytes are refused.
  std::string tampered = stored;
  // Characters 20 to 23 after the marker decode to blob bytes 15 to 17, which fall inside the six
  // ciphertext bytes (12 to 17) of "s3cret", so the tag check must fail.
  char& c = tampered[pp::kMarker.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(pp::Unprotect(pp::Scope::Machine, tampered, out), pp::Result::Failed);
  // '*' is outside the base64 alphabet and the 10-character length is not a multiple of 4, so
  // decoding fails before any key is read.
  EXPECT_EQ(pp::Unprotect(pp::Scope::Machine, std::string(pp::kMarker) + "not*base64", out), pp::Result::Failed);

  // A new machine key (another machine) cannot open it either; a missing key fails without creating one.
  std::filesystem::remove(keys.MachineKey());
  // With the key gone, Unprotect fails and, unlike Protect, does not create a new key.
  EXPECT_EQ(pp::Unprotect(pp::Scope::Machine, stored, out), pp::Result::Failed);
  EXPECT_FALSE(std::filesystem::exists(keys.MachineKey()));
  // Protect makes a fresh random key, under which the old value fails and an error text is given.
  ASSERT_TRUE(pp::Protect(pp::Scope::Machine, "other", out));
  std::string err;
  EXPECT_EQ(pp::Unprotect(pp::Scope::Machine, stored, out, &err), pp::Result::Failed);
  EXPECT_FALSE(err.empty());
}

TEST(Protect, KeyFileThatIsNotAKeyFails) {
  TempKeys keys;
  std::filesystem::create_directories(std::filesystem::path(keys.UserKey()).parent_path());
  // A 5-byte file is not 32 bytes, so ReadKey refuses it.
  std::ofstream(keys.UserKey()) << "short";
  std::string out, err;
  EXPECT_FALSE(pp::Protect(pp::Scope::CurrentUser, "x", out, &err));
  EXPECT_NE(err.find("does not hold a key"), std::string::npos);
}
