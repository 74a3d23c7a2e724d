#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/ado/ComError.h"
#include "platform/ado/Recordset.h"
#include "platform/gbk.h"

using namespace platform::ado;

namespace {

std::vector<Variant> EveryKind() {
  return {Variant(),
          Variant::Null(),
          Variant::FromBool(true),
          Variant::FromBool(false),
          Variant::FromI1(-3),
          Variant::FromUI1(200),
          Variant::FromI2(-300),
          Variant::FromUI2(60000),
          Variant::FromI4(std::numeric_limits<int32_t>::min()),
          Variant::FromUI4(4000000000u),
          Variant::FromI8(std::numeric_limits<int64_t>::min()),
          Variant::FromUI8(std::numeric_limits<uint64_t>::max()),
          Variant::FromR8(-2.75),
          Variant::FromR8(std::nan("")),
          Variant::FromDecimal("-1234.50"),
          Variant::FromString(u""),
          Variant::FromString(u"a"),  // an odd number of bytes before what follows
          Variant::FromString(u"四进付😀" + std::u16string(300, u'x')),
          Variant::FromBinary(std::string("\x00\xff\x00", 3)),
          Variant::FromBinary("")};
}

}  // namespace

// Every kind of value comes back as it went in, whatever comes before it in
// the buffer, and rows do not run into each other.
TEST(Recordset, ValuesOfEveryKindComeBackInTheirRows) {
  const std::vector<Variant> kinds = EveryKind();
  std::vector<Recordset::Column> columns;
  for (size_t c = 0; c < kinds.size(); ++c) columns.push_back({std::string("c").append(std::to_string(c)), 0});
  // Row r holds the kinds rotated by r, so each kind follows each other one.
  std::vector<std::vector<Variant>> rows;
  for (size_t r = 0; r < kinds.size(); ++r) {
    auto& row = rows.emplace_back();
    for (size_t c = 0; c < kinds.size(); ++c) row.push_back(kinds[(c + r) % kinds.size()]);
  }
  Recordset rs(columns, rows);
  ASSERT_EQ(rs.RecordCount(), static_cast<long>(kinds.size()));
  for (size_t r = 0; r < kinds.size(); ++r, rs.MoveNext())
    for (size_t c = 0; c < kinds.size(); ++c) {
      const Variant& v = rs.Fields().Item(static_cast<long>(c)).Value();
      EXPECT_EQ(v, rows[r][c]) << "row " << r << " column " << c;
      EXPECT_EQ(v.ToUtf8(), rows[r][c].ToUtf8()) << "row " << r << " column " << c;
    }
  EXPECT_TRUE(rs.EndOfFile());
}

// A value read is kept for its row: two fields of one row can be held at
// once, a field read twice is the same, and the next row brings its own.
TEST(Recordset, ValuesFollowThePosition) {
  Recordset rs({{"Id", 4}, {"Msg", 12}},
               {{Variant::FromI4(1), Variant::FromString(u"first")},
                {Variant::FromI4(2)},  // short row: the rest empty
                {Variant::FromI4(3), Variant::Null()}});
  const Variant& id = rs.Fields().Item("ID").Value();
  const Variant& msg = rs.Fields().Item("msg").Value();
  EXPECT_EQ(id.lVal(), 1);
  EXPECT_EQ(msg.bstrVal(), u"first");
  EXPECT_EQ(&rs.Fields().Item("Msg").Value(), &msg);
  rs.MoveNext();
  EXPECT_EQ(rs.Fields().Item("Id").Value().lVal(), 2);
  EXPECT_EQ(rs.Fields().Item("Msg").Value().vt(), VT_EMPTY);
  rs.MoveNext();
  EXPECT_EQ(rs.Fields().Item("Msg").Value().vt(), VT_NULL);
  rs.MoveFirst();
  EXPECT_EQ(rs.Fields().Item("Msg").Value().bstrVal(), u"first");
  rs.MoveNext();
  rs.MoveNext();
  rs.MoveNext();
  EXPECT_THROW(rs.Fields().Item("Id").Value(), ComError);
  rs.Close();
  EXPECT_THROW(rs.Fields(), ComError);
  EXPECT_THROW(rs.EndOfFile(), ComError);
}

// The store's own UTF-8 reading takes and refuses what the converter does.
TEST(RowStore, Utf8TextsAsTheConverterReadsThem) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "\xC2\x80\xDF\xBF",                        // two-byte ends
      "\xE0\xA0\x80\xEF\xBF\xBF\xE5\x9B\x9B",    // three-byte ends, U+FFFF, 四
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",        // four-byte ends: surrogate pairs
      "\xEF\xBB\xBF" "BOM kept",
      "\xC0\x80",                                // overlong NUL
      "\xC1\xBF",                                // overlong
      "\xE0\x9F\xBF",                            // overlong three-byte
      "\xF0\x8F\xBF\xBF",                        // overlong four-byte
      "\xED\xA0\x80",                            // a surrogate
      "\xED\x9F\xBF",                            // just below the surrogates
      "\xF4\x90\x80\x80",                        // past U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\x80",                                    // lone continuation
      "a\xE5\x9B",                               // cut at the end
      "\xE5\x9B" "a",                            // cut, then ASCII
      std::string("a\0b", 3),
  };
  for (const std::string& s : cases) {
    std::u16string want;
    const bool valid = platform::TryUtf8ToUtf16(s, want);
    RowStore store(1);
    ASSERT_EQ(store.AddUtf8(s), valid) << platform::Utf16ToUtf8(platform::Utf8ToUtf16(s));
    if (!valid) {
      EXPECT_EQ(store.Rows(), 0u);
      EXPECT_TRUE(store.Pending().empty());  // nothing left behind
      continue;
    }
    Variant v = Variant::FromI4(9);
    store.Fill(0, 0, v);
    EXPECT_EQ(v, Variant::FromString(want));
  }
}
