// Texts on the service's two roads, byte for byte: rows of Submit reach the
// gateway as the content their text encodes to (8-bit or UCS-2, long texts
// split), and MOs in UCS-2, GBK and UTF-8 land in DeliverLog as exactly the
// text sent, nothing after it; what is not valid for its format is kept with
// U+FFFD. The log stays UTF-8 with non-ASCII routes and carrier names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/gbk.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"
#include "tests/support/HostileTexts.h"

namespace e2e {
namespace {

// Sends hostile and long texts as Submit rows and checks each reaches the gateway with its
// expected format and bytes, rejoined from its segments. MOs in several formats, including
// malformed ones, must land in DeliverLog once each as the expected UTF-8. Forwarded HTTP posts
// must carry the GBK-encoded carrier and service code, and the relay's log must be valid UTF-8.
// Rows and the service row are written before the relay starts. Upper exists because MySQL's HEX()
// returns uppercase digits.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the relay must put on the wire for a text: its 8-bit form when that
// holds no double-byte character, else its UTF-16 units big-endian.
struct Wire {
  std::string content;
  std::string fmt;
};
// Text whose GBK form has no lead byte goes as format 0 with those bytes; any other text goes as
// format 8, UCS-2 big-endian. For example, 300 'x' give format 0 with 300 bytes.
Wire Expected(const std::u16string& text) {
  const std::string gbk = platform::Utf16ToGbk(text);
  if (!platform::HasLeadByte(gbk)) return {gbk, "0"};
  return {platform::Utf16ToUcs2Be(text), "8"};
}

class E2eTexts : public E2eTest {};

TEST_F(E2eTexts, HostileTextsSurviveTheMtAndMoRoads) {
  UseScratchDatabase();
  HttpSink sink;
  ASSERT_TRUE(StartGateway());
  // The service row's PostInterface points at the sink, so MOs are forwarded there; its non-ASCII
  // code is later looked for in the posts and the log.
  Db().Exec("INSERT INTO Service (ServiceCode, FeeType, FeeCode, SPNumber, PostInterface) VALUES ('四进付', '01', "
            "'0', '1065888', " + ProviderDb::Quote(sink.Url("/mo")) + ")");

  // ---- MT rows ----------------------------------------------------------------
  struct Mt {
    std::string name, mobile;
    std::u16string text;
    long id;
  };
  std::vector<Mt> mts;
  auto texts = kestrel_test::HostileTexts();
  texts.push_back({"long_ucs2_two_segments", kestrel_test::Repeated(u'四', 68) + u"进付"});
  // 66 + 4 surrogate units + 2 + 70 = 142 units, which is 284 bytes in format 8.
  texts.push_back({"long_ucs2_with_pairs", kestrel_test::Repeated(u'付', 66) + u"😀😀四进" +
                                               kestrel_test::Repeated(u'进', 70)});
  texts.push_back({"long_ascii", std::u16string(300, u'x')});
  for (size_t i = 0; i < texts.size(); ++i) {
    // One mobile per row, so SUBMITs can be grouped by destination below.
    const std::string mobile = "139000" + std::to_string(10000 + i);
    const long id = Db().AddSubmit(mobile, platform::Utf16ToUtf8(texts[i].text));
    ASSERT_GT(id, 0);
    mts.push_back({texts[i].name, mobile, texts[i].text, id});
  }

  ConfigureRelay(48);
  relay_->SetNumber("LogLevel", 4);
  // HTTP forwarding is on for the sink; the non-ASCII carrier name is checked in every post.
  relay_->SetNumber("EnableHTTPClient", 1);
  relay_->SetText("DialogCarrierNAME", "移动四川");
  relay_->SetNumber("MOHTTPQuestTimeout", 5000);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());

  size_t segments = 0;
  for (const Mt& m : mts) {
    const size_t bytes = Expected(m.text).content.size();
    // Format 0 splits above 159 bytes into 150-byte pieces, and format 8 splits above 140 into
    // 134. For example, 300 'x' make (300 + 149) / 150 = 2 segments, and 284 bytes in format 8
    // make (284 + 133) / 134 = 3.
    const size_t limit = Expected(m.text).fmt == "0" ? 159 : 140, per = Expected(m.text).fmt == "0" ? 150 : 134;
    segments += bytes > limit ? (bytes + per - 1) / per : 1;
  }
  ASSERT_TRUE(gateway_.WaitCount("SUBMIT", segments, kLongWait)) << gateway_.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog") == long(mts.size()); },
                        kLongWait))
      << Db().Scalar("SELECT COUNT(DISTINCT SubmitID) FROM SubmitLog") << " of " << mts.size() << " rows logged";
  // Checked again once every row is logged, so no extra segment went out late.
  EXPECT_EQ(gateway_.Count("SUBMIT"), segments) << "nothing sent twice";

  std::map<std::string, std::vector<GwEvent>> byMobile;
  for (const GwEvent& e : gateway_.Events("SUBMIT")) byMobile[e.List("dests").at(0)].push_back(e);
  for (const Mt& m : mts) {
    SCOPED_TRACE(m.name);
    std::vector<GwEvent> subs = byMobile[m.mobile];
    ASSERT_FALSE(subs.empty());
    // pk_number order puts the segments back in sequence before joining.
    std::sort(subs.begin(), subs.end(), [](const GwEvent& a, const GwEvent& b) {
      return std::stoi(a["pk_number"]) < std::stoi(b["pk_number"]);
    });
    const Wire want = Expected(m.text);
    std::string joined;
    for (const GwEvent& e : subs) {
      EXPECT_EQ(e["msg_fmt"], want.fmt);
      const std::string content = Unhex(e["content"]);
      // A split text's segments each carry a 6-byte prefix that is dropped; a single segment is
      // compared whole.
      joined += subs.size() > 1 ? content.substr(6) : content;
    }
    EXPECT_EQ(Hex(joined), Hex(want.content));
    for (const Row& l : Db().Rows("SELECT MsgId, SubmitResult FROM SubmitLog WHERE SubmitID = " + std::to_string(m.id)))
      EXPECT_EQ(l.at("SubmitResult"), "0") << l.at("MsgId");
    // The provider's own copy of the row is untouched too.
    EXPECT_EQ(Db().Rows("SELECT HEX(Msg) AS h FROM SubmitLog WHERE SubmitID = " + std::to_string(m.id))
                  .at(0)
                  .at("h"),
              Upper(Hex(platform::Utf16ToUtf8(m.text))));
  }

  // ---- MOs ----------------------------------------------------------------------
  struct Mo {
    std::string name, src;
    int fmt;
    std::string content;
    std::u16string stored;
  };
  std::vector<Mo> mos;
  auto addMo = [&](std::string name, int fmt, std::string content, std::u16string stored) {
    const std::string src = "138000" + std::to_string(10000 + mos.size());
    mos.push_back({std::move(name), src, fmt, std::move(content), std::move(stored)});
  };
  for (const auto& [name, text] : kestrel_test::HostileTexts()) {
    // Empty texts are not sent as MOs.
    if (text.empty()) continue;
    addMo(std::string(name) + "_ucs2", 8, platform::Utf16ToUcs2Be(text), text);
    addMo(std::string(name) + "_utf8", 16, platform::Utf16ToUtf8(text), text);
    std::u16string back;
    const std::string gbk = platform::Utf16ToGbk(text);
    // The GBK variant is sent only when the text survives a round trip through GBK, so the
    // expected stored text holds.
    if (platform::TryGbkToUtf16(gbk, back) && back == text) addMo(std::string(name) + "_gbk", 15, gbk, text);
  }
  // Hand-made malformed inputs, each paired with the text it must be stored as, with invalid parts
  // kept as U+FFFD.
  addMo("ucs2_lone_surrogate", 8, std::string("\x56\xDB\xD8\x00\x00\x61", 6), u"四\uFFFDa");
  addMo("ucs2_reversed_pair", 8, std::string("\xDE\x00\xD8\x3D\x4E\xD8", 6), u"\uFFFD\uFFFD付");
  addMo("gbk_bad_byte", 15, "\xCB\xC4\xFF" "a", u"四\uFFFDa");
  // Format 0 content is expected to be read as GBK here, with its cut final character stored as
  // U+FFFD.
  addMo("gbk_cut", 0, "a\xCB\xC4\xCB", u"a四\uFFFD");
  addMo("utf8_bad", 16, "\xE5\x9B\x9B\xC0" "b", u"四\uFFFDb");
  for (const Mo& m : mos)
    gateway_.Command("mo " + m.src + " 1065888001 SVCMO " + std::to_string(m.fmt) + " " + Hex(m.content));

  ASSERT_TRUE(gateway_.WaitCount("DELIVER_RESP", mos.size(), kLongWait)) << gateway_.Transcript();
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= long(mos.size()); },
                        kLongWait));
  std::map<std::string, std::vector<std::string>> stored;
  for (const Row& r : Db().Rows("SELECT Mobile, HEX(Msg) AS h FROM DeliverLog")) stored[r.at("Mobile")].push_back(r.at("h"));
  // One Mobile per MO, so an equal count rules out stray rows.
  EXPECT_EQ(stored.size(), mos.size());
  for (const Mo& m : mos) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(stored[m.src].size(), 1u) << "stored exactly once";
    EXPECT_EQ(stored[m.src][0], Upper(Hex(platform::Utf16ToUtf8(m.stored))));
  }
  for (const GwEvent& e : gateway_.Events("DELIVER_RESP")) EXPECT_EQ(e["result"], "0");

  // ---- forwarding and the log -----------------------------------------------------
  ASSERT_TRUE(sink.WaitCount(mos.size(), kLongWait));
  const std::vector<SinkRequest> posts = sink.Requests();
  const std::string carrier = "DIALOG.CARRIER_NAME=%D2%C6%B6%AF%CB%C4%B4%A8&";  // 移动四川 in GBK
  const std::string code = "DIALOG.SERVICE_CODE=%CB%C4%BD%F8%B8%B6&";         // 四进付 in GBK
  for (const SinkRequest& p : posts) {
    EXPECT_NE(p.body.find(carrier), std::string::npos) << p.body;
    EXPECT_NE(p.body.find(code), std::string::npos) << p.body;
  }
  // The relay is stopped first, so the log is complete before it is read.
  ASSERT_TRUE(StopRelayInOrder());
  const std::string log = relay_->Log();
  std::u16string ignored;
  // The whole log must decode as UTF-8, including the non-ASCII names written into it.
  EXPECT_TRUE(platform::TryUtf8ToUtf16(log, ignored)) << "mobrelay.log holds bytes that are not UTF-8";
  EXPECT_NE(log.find("ServiceCode = 四进付"), std::string::npos);
}

}  // namespace
}  // namespace e2e
