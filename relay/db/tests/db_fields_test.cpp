// The column readers on real result sets.
#include <cstring>

#include "DbTestFixture.h"

using namespace relay;
using namespace relay_db_test;

namespace {

// Fixture holding one row of table f, with a value of each column kind, including a NULL in
// "nothing". SetUp runs the base SetUp first, because Query needs the connection it opens.
class FieldReaders : public DbLayerTest {
 protected:
  void SetUp() override {
    DbLayerTest::SetUp();
    Query(
        "CREATE TABLE f (id INT, flag BIT(1), noflag BIT(1), one INT, small SMALLINT, byte TINYINT UNSIGNED, "
        "big BIGINT, dec_ DECIMAL(12,0), numtext VARCHAR(20), word VARCHAR(20), txt TEXT, nothing TEXT)");
    Query(
        "INSERT INTO f VALUES (1, b'1', b'0', 1, -2, 200, 4294967299, 4294967301, '123', 'abc', 'plain ascii', "
        "NULL)");
  }
  // Each call runs a new SELECT, so rows changed by a later UPDATE are read afresh; the single row
  // is the current record.
  std::unique_ptr<platform::ado::Recordset> Row(const std::string& select = "*") {
    return Query("SELECT " + select + " FROM f");
  }
};

}  // namespace

TEST_F(FieldReaders, GetFieldBool) {
  auto rs = Row();
  bool b = false;
  EXPECT_EQ(GetFieldBool(*rs, "flag", &b), 1);
  EXPECT_TRUE(b);
  // Column names match regardless of case: "NOFLAG" finds noflag.
  EXPECT_EQ(GetFieldBool(*rs, "NOFLAG", &b), 1);
  EXPECT_FALSE(b);
  b = true;
  EXPECT_EQ(GetFieldBool(*rs, "nothing", &b), 1);  // NULL reads as false
  EXPECT_FALSE(b);
  // An integer 1 is no boolean: not read, value untouched.
  EXPECT_EQ(GetFieldBool(*rs, "one", &b), 0);
  EXPECT_FALSE(b);
  // Take empties the sink, so the count below covers only the missing-column call.
  sink_.Take();
  // A missing column returns 0 and logs one level-1 COM error line.
  EXPECT_EQ(GetFieldBool(*rs, "ISWappush", &b), 0);  // no such column
  EXPECT_EQ(CountPrefix(sink_.Take(), 1, "数据库异常：CODE=-2146825023|MEANING=Unknown error 0x800A0CC1|SOURCE="
                                         "ADODB.Recordset|Description=Item cannot be found"),
            1);
}

TEST_F(FieldReaders, GetFieldValue) {
  auto rs = Row();
  struct Case {
    const char* column;
    int32_t expected;
  } cases[] = {
      {"id", 1},         {"flag", -1},     {"noflag", 0},  {"small", -2},    {"byte", 200},
      {"big", 3},        {"dec_", 5},      {"nothing", 0}, {"numtext", 123},
  };
  for (const Case& c : cases) {
    // Preset to 99, so a value left untouched would show.
    int32_t v = 99;
    EXPECT_EQ(GetFieldValue(*rs, c.column, &v), 1) << c.column;
    EXPECT_EQ(v, c.expected) << c.column;
  }
  int32_t v = 99;
  EXPECT_EQ(GetFieldValue(*rs, "word", &v), 0);  // text that is no number
  EXPECT_EQ(v, 99);
  EXPECT_EQ(GetFieldValue(*rs, "missing", &v), 0);
}

TEST_F(FieldReaders, GetFieldMessageChoosesTheEncoding) {
  // One byte beyond kMsgContentBytes leaves room for the terminator.
  uint8_t content[kMsgContentBytes + 1];
  uint32_t len = 0;
  uint8_t fmt = 77;

  auto rs = Row();
  // The 0xAA fill proves that the zero at content[11] was written by the call.
  std::memset(content, 0xAA, sizeof content);
  EXPECT_EQ(GetFieldMessage(*rs, "txt", content, &len, &fmt), 1);
  EXPECT_EQ(fmt, 0);
  ASSERT_EQ(len, 11u);
  EXPECT_EQ(std::memcmp(content, "plain ascii", 11), 0);
  EXPECT_EQ(content[11], 0);

  Query("UPDATE f SET txt = 'A中'");
  rs = Row();
  EXPECT_EQ(GetFieldMessage(*rs, "txt", content, &len, &fmt), 1);
  // Each character of 'A中' takes two bytes here, so len is 4 and fmt is 8.
  EXPECT_EQ(fmt, 8);
  ASSERT_EQ(len, 4u);
  const uint8_t ucs2[] = {0x00, 0x41, 0x4E, 0x2D};
  EXPECT_EQ(std::memcmp(content, ucs2, 4), 0);

  // NULL: nothing written, read all the same.
  len = 5;
  fmt = 9;
  EXPECT_EQ(GetFieldMessage(*rs, "nothing", content, &len, &fmt), 1);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(fmt, 9);
  // A number column is not a text; a missing column fails quietly.
  EXPECT_EQ(GetFieldMessage(*rs, "id", content, &len, &fmt), 0);
  // Cleared so that the next check shows a missing column here logs no database-error line, unlike
  // GetFieldBool.
  sink_.Take();
  EXPECT_EQ(GetFieldMessage(*rs, "missing", content, &len, &fmt), 0);
  EXPECT_EQ(CountPrefix(sink_.Take(), 1, "数据库异常："), 0);

  // A character GBK lacks becomes its default character: still 8-bit text.
  Query("UPDATE f SET txt = CONCAT('x', CHAR(0xE29883 USING utf8mb4), 'y')");
  rs = Row();
  EXPECT_EQ(GetFieldMessage(*rs, "txt", content, &len, &fmt), 1);
  EXPECT_EQ(fmt, 0);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::memcmp(content, "x?y", 3), 0);
}

TEST_F(FieldReaders, GetFieldMessageCutsAnOverlongTextAtACharacter) {
  uint8_t content[kMsgContentBytes + 1];
  uint32_t len = 0;
  uint8_t fmt = 0;
  // 9000 bytes exceed the buffer: len is capped at kMsgContentBytes and a terminator follows.
  Query("UPDATE f SET txt = REPEAT('a', 9000)");
  auto rs = Row();
  EXPECT_EQ(GetFieldMessage(*rs, "txt", content, &len, &fmt), 1);
  EXPECT_EQ(len, kMsgContentBytes);
  EXPECT_EQ(content[kMsgContentBytes], 0);

  // 4094 Chinese characters then an emoji (a surrogate pair) across the limit.
  Query("UPDATE f SET txt = CONCAT(REPEAT('中', 4094), CHAR(0xF09F9880 USING utf8mb4))");
  rs = Row();
  EXPECT_EQ(GetFieldMessage(*rs, "txt", content, &len, &fmt), 1);
  EXPECT_EQ(fmt, 8);
  EXPECT_EQ(len, 4094u * 2);  // the pair is not split
  // Two-byte text gets two zero bytes after it.
  EXPECT_EQ(content[len], 0);
  EXPECT_EQ(content[len + 1], 0);
}
