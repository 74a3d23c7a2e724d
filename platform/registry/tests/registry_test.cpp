/*
 * Exercises the registry store through its public Key calls alone. Each test first builds a
 * TempRegistry, so both roots resolve under a fresh temporary folder that is removed afterwards.
 * The tests cover where the roots lie, typed round trips with case-blind lookup, path checks,
 * refusals driven by file mode bits, recovery from damaged values-file lines, and whole-file
 * replacement under concurrent writers. The TempRegistry must exist before any key is created or
 * opened, since RootFolder reads the environment at every call.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/registry/tests/TempRegistry.h"

namespace reg = platform::registry;
namespace fs = std::filesystem;
using kestrel_test::TempRegistry;

namespace {

constexpr const char* kParams = "SOFTWARE\\kestrelsoft\\mobrelay\\CurrentVersion\\Parameters";

// Creates the key under HKEY_LOCAL_MACHINE and returns it open with full access. EXPECT_EQ is used
// because gtest's ASSERT_EQ may only appear in functions returning void; a failure is recorded and
// a closed key is returned.
reg::Key CreateKey(const char* path = kParams) {
  reg::Key k;
  EXPECT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, path, k), reg::error::kSuccess);
  return k;
}

}  // namespace

TEST(Registry, EnvironmentMovesBothRoots) {
  TempRegistry tmp;
  EXPECT_EQ(reg::RootFolder(reg::HKEY_LOCAL_MACHINE), tmp.Dir() + "/HKLM");
  EXPECT_EQ(reg::RootFolder(reg::HKEY_CURRENT_USER), tmp.Dir() + "/HKCU");

  reg::Key lm, cu;
  // Both roots get the same relative path, so a value found through cu could only have leaked from
  // the HKLM write.
  ASSERT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, "Software\\A", lm), 0);
  ASSERT_EQ(lm.SetValue(reg::Value::Dword("n", 1)), 0);
  ASSERT_EQ(reg::Key::Create(reg::HKEY_CURRENT_USER, "Software\\A", cu), 0);
  uint32_t n = 0;
  EXPECT_EQ(cu.QueryDword("n", n), reg::error::kFileNotFound);  // separate roots
  // Each backslash-separated component becomes one folder level, and the values sit in a file
  // named .values inside the key's folder.
  EXPECT_TRUE(fs::exists(tmp.Dir() + "/HKLM/Software/A/.values"));
}

TEST(Registry, NumbersAndStringsRoundTripWithTheirTypes) {
  TempRegistry tmp;
  reg::Key k = CreateKey();
  // Quotes, a backslash, a tab, a newline, a carriage return, a control byte and non-ASCII bytes
  // together check that the line-based values file loses or alters none of them.
  const std::string awkward = "a \"quoted\"\\path\twith\nnewline\r\x01 and \xC4\xE3\xBA\xC3 bytes";
  // One SetValues call stores all five values in a single replacement. The order given here is the
  // order ReadAll returns, which the check on all[0] below relies on.
  ASSERT_EQ(k.SetValues({reg::Value::Dword("HTTPPort", 8900), reg::Value::Dword("Big", 0xFFFFFFFFu),
                         reg::Value::String("DBType", "mssql"), reg::Value::String("Odd", awkward),
                         reg::Value::String("Empty", "")}),
            0);

  reg::Key r;
  // Key paths and value names are found without regard to case.
  ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "software\\KESTRELSOFT\\mobrelay\\currentversion\\parameters",
                           reg::KEY_READ, r),
            0);
  uint32_t n = 0;
  EXPECT_EQ(r.QueryDword("httpport", n), 0);
  EXPECT_EQ(n, 8900u);
  EXPECT_EQ(r.QueryDword("Big", n), 0);
  // 0xFFFFFFFF checks that the top of the unsigned 32-bit range comes back unchanged.
  EXPECT_EQ(n, 0xFFFFFFFFu);
  std::string s;
  EXPECT_EQ(r.QueryString("Odd", s), 0);
  EXPECT_EQ(s, awkward);
  EXPECT_EQ(r.QueryString("Empty", s), 0);
  EXPECT_EQ(s, "");

  // Typed queries never convert: a string is not read as a number, and a number is not read as a
  // string.
  EXPECT_EQ(r.QueryDword("DBType", n), reg::error::kUnsupportedType);
  EXPECT_EQ(r.QueryString("HTTPPort", s), reg::error::kUnsupportedType);
  EXPECT_EQ(r.QueryDword("Missing", n), reg::error::kFileNotFound);

  // Raw reads as the Windows call gives them: a string does not fit 4 bytes.
  reg::ValueType type{};
  unsigned char buf[4];
  uint32_t size = sizeof buf;
  // A 4-byte buffer fits a REG_DWORD exactly. Little-endian 8900 is 0x22C4, so buf[0]=0xC4 and
  // buf[1]=0x22, and the shift with OR rebuilds 8900.
  EXPECT_EQ(r.QueryRaw("HTTPPort", type, buf, size), 0);
  EXPECT_EQ(type, reg::REG_DWORD);
  EXPECT_EQ(buf[0] | (buf[1] << 8), 8900);
  size = sizeof buf;
  // "mssql" is 5 bytes plus the terminating zero that Raw adds, so 6 bytes are needed. The call
  // reports kMoreData and leaves 6 in size.
  EXPECT_EQ(r.QueryRaw("DBType", type, buf, size), reg::error::kMoreData);
  EXPECT_EQ(size, 6u);

  // A read-only handle refuses writes; a replaced value keeps its place and type changes.
  EXPECT_EQ(r.SetValue(reg::Value::Dword("x", 1)), reg::error::kAccessDenied);
  // The write goes through k, the full-access handle. r, opened read-only, sees it on its next
  // query because values are reread each time. Since the name differs from "HTTPPort" only in
  // case, it replaces that value rather than adding one.
  ASSERT_EQ(k.SetValue(reg::Value::String("httpPORT", "8901")), 0);
  EXPECT_EQ(r.QueryString("HTTPPort", s), 0);
  EXPECT_EQ(s, "8901");
  std::vector<reg::Value> all;
  ASSERT_EQ(r.ReadAll(all), 0);
  // Still five values, and the replaced one keeps the first position.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].name, "HTTPPort");
  // Deletion matches names without regard to case too. The second delete finds nothing and reports
  // kFileNotFound.
  EXPECT_EQ(k.DeleteValue("big"), 0);
  EXPECT_EQ(k.DeleteValue("big"), reg::error::kFileNotFound);
}

TEST(Registry, MissingKeysAndMalformedPaths) {
  TempRegistry tmp;
  reg::Key k;
  // Open never creates a key: on a fresh root the key is missing, and the failed call leaves k
  // closed.
  EXPECT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, kParams, reg::KEY_READ, k), reg::error::kFileNotFound);
  EXPECT_FALSE(k.IsOpen());
  // Each path is refused before anything is made: an empty component, a dot-dot component, a bare
  // dot-dot, a forward slash, a component named like the values file, and a leading backslash.
  for (const char* bad : {"A\\\\B", "A\\..\\B", "..", "A/B", "A\\.values", "\\A"})
    EXPECT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, bad, k), reg::error::kInvalidParameter) << bad;
  EXPECT_FALSE(fs::exists(tmp.Dir() + "/B"));
}

TEST(Registry, FullAccessToAReadOnlyKeyIsDenied) {
  TempRegistry tmp;
  reg::Key k = CreateKey();
  ASSERT_EQ(k.SetValue(reg::Value::Dword("HTTPPort", 8900)), 0);
  k.Close();
  std::string folder = tmp.Dir() + "/HKLM/SOFTWARE/kestrelsoft/mobrelay/CurrentVersion/Parameters";
  // Mode 0444 leaves the values file unwritable for everyone. The header says mode bits are
  // honoured for root too, so the refusals below hold even when the tests run as root.
  ASSERT_EQ(chmod((folder + "/.values").c_str(), 0444), 0);

  // Full access is refused when the key is opened, not at the first write. Create of an existing
  // key opens with full access and meets the same check.
  EXPECT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, kParams, reg::KEY_ALL_ACCESS, k), reg::error::kAccessDenied);
  EXPECT_EQ(reg::Key::Create(reg::HKEY_LOCAL_MACHINE, kParams, k), reg::error::kAccessDenied);
  // Reading still works.
  ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, kParams, reg::KEY_READ, k), 0);
  uint32_t n = 0;
  EXPECT_EQ(k.QueryDword("HTTPPort", n), 0);
  EXPECT_EQ(n, 8900u);

  // A folder that may not be written refuses too.
  ASSERT_EQ(chmod((folder + "/.values").c_str(), 0644), 0);
  // Mode 0555 on the folder forbids making the temporary file beside .values that an atomic
  // replacement needs. Full access is therefore refused even though the file itself is writable
  // again.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  EXPECT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, kParams, reg::KEY_ALL_ACCESS, k), reg::error::kAccessDenied);
  // Restoring 0755 shows that the refusal came from the folder mode alone, and it lets
  // TempRegistry remove the folder afterwards.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, kParams, reg::KEY_ALL_ACCESS, k), 0);
}

// A damaged line costs only itself: it is skipped and listed with its file
// and number, the other values stay readable, and a write keeps a copy of
// the damaged file beside it before the rewrite drops the line.
TEST(Registry, BadLinesAreSkippedReportedAndKeptOnWrite) {
  const std::string bad[] = {
      "garbage",
      "\"unterminated=dword:00000001",
      "\"n\"=dword:123",          // too few digits
      "\"n\"=dword:0000000g",     // not hex
      "\"s\"=\"bad escape \\q\"",
      "\"s\"=\"trailing\" x",
      "\"s\"=\"cut \\x4\"",
      "\"\xe5\x9b\x9b\"=",         // no value
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    // A fresh root for each damaged line, so the single .values.bad- copy counted below belongs to
    // this line alone.
    TempRegistry tmp;
    reg::Key k = CreateKey("A");
    std::string values = tmp.Dir() + "/HKLM/A/.values";
    const std::string damaged = "\"ok\"=dword:00000001\n# note\n" + line + "\n\"text\"=\"四进付\"\n";
    {
      // The file is written directly, around the API, to plant damage the store would never write
      // itself.
      std::FILE* f = std::fopen(values.c_str(), "w");
      std::fputs(damaged.c_str(), f);
      std::fclose(f);
    }
    uint32_t n = 0;
    // The key was opened before the file was replaced, and it still sees the new content because
    // every query rereads the store.
    EXPECT_EQ(k.QueryDword("ok", n), 0);
    EXPECT_EQ(n, 1u);
    std::vector<reg::Value> all;
    std::vector<reg::BadLine> lines;
    ASSERT_EQ(k.ReadAll(all, &lines), 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text, "四进付");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].file, values);
    EXPECT_EQ(lines[0].line, 3);

    // The write succeeds only after the damaged file is copied aside. The copy keeps its exact
    // bytes, comment and bad line included.
    EXPECT_EQ(k.SetValue(reg::Value::Dword("new", 2)), 0);
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(tmp.Dir() + "/HKLM/A"))
      if (e.path().filename().string().rfind(".values.bad-", 0) == 0) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    std::ifstream in(copies[0]);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, damaged);
    lines.clear();
    ASSERT_EQ(k.ReadAll(all, &lines), 0);
    EXPECT_TRUE(lines.empty());
    // Three values: ok, text and new. The rewrite dropped the bad line and left nothing else to
    // report.
    EXPECT_EQ(all.size(), 3u);
    // The file is clean now: the next write keeps no further copy.
    EXPECT_EQ(k.SetValue(reg::Value::Dword("new", 3)), 0);
    int after = 0;
    for (const auto& e : fs::directory_iterator(tmp.Dir() + "/HKLM/A"))
      after += e.path().filename().string().rfind(".values.bad-", 0) == 0;
    EXPECT_EQ(after, 1);
  }
}

// Six writers each replace pairA and pairB with one shared number, plus a counter of their own
// named w<t>. A reader keeps checking that the pair always matches, which a half-written file or a
// mix of two writers' sets would break.
TEST(Registry, ConcurrentWritersLoseNothingAndReadersSeeWholeSets) {
  TempRegistry tmp;
  CreateKey("A");
  constexpr int kThreads = 6, kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, readErrors{0};
  std::thread reader([&] {
    reg::Key r;
    if (reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "A", reg::KEY_READ, r) != 0) return;
    while (!done) {
      std::vector<reg::Value> all;
      if (r.ReadAll(all) != 0) ++readErrors;
      uint32_t a = 0, b = 0;
      bool hasA = false, hasB = false;
      for (auto& v : all) {
        if (v.name == "pairA") a = v.number, hasA = true;
        if (v.name == "pairB") b = v.number, hasB = true;
      }
      // torn counts snapshots in which only one of the pair exists or the two numbers differ.
      if (hasA != hasB || a != b) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      reg::Key w;
      ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "A", reg::KEY_ALL_ACCESS, w), 0);
      for (int i = 1; i <= kWrites; ++i) {
        uint32_t v = static_cast<uint32_t>(t * 1000 + i);
        // Each SetValues call rewrites the whole values file while other threads do the same.
        // Every writer's own w<t> must survive the others' replacements.
        ASSERT_EQ(w.SetValues({reg::Value::Dword("pairA", v), reg::Value::Dword("pairB", v),
                               reg::Value::Dword(std::string("w").append(std::to_string(t)), static_cast<uint32_t>(i))}),
                  0);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(readErrors.load(), 0);

  reg::Key r;
  ASSERT_EQ(reg::Key::Open(reg::HKEY_LOCAL_MACHINE, "A", reg::KEY_READ, r), 0);
  // Each w<t> must end at its last value, kWrites = 40. That holds only if no writer replaced the
  // file from a copy made before another writer's update.
  for (int t = 0; t < kThreads; ++t) {
    uint32_t n = 0;
    EXPECT_EQ(r.QueryDword("w" + std::to_string(t), n), 0);
    EXPECT_EQ(n, static_cast<uint32_t>(kWrites));
  }
  // No temp file is left behind.
  for (auto& e : fs::directory_iterator(tmp.Dir() + "/HKLM/A"))
    EXPECT_TRUE(e.path().filename() == ".values" || e.path().filename() == ".lock") << e.path();
}
