// Codec, digests and Msg_Id helpers of the test gateway.
#include <gtest/gtest.h>

#include "relay/cmpp/MsgId.h"
#include "tools/testgw/GwAuth.h"
#include "tools/testgw/GwMsgId.h"
#include "tools/testgw/GwPdu.h"
#include "SpClient.h"

using namespace testgw;
using testgw_test::BuildSubmit;
using testgw_test::Bytes;
using testgw_test::SubmitSpec;

namespace {

// One row of SubmitLengthChecks; expected is the decoder's result code.
struct SubmitCase {
  bool v3;
  unsigned dests;
  unsigned contentLength;
  int lengthDelta;  // bytes added to (or cut from) the end of the PDU
  size_t expectedLength;  // of the well-formed PDU; 0 to skip the check
  int expected;
};

}  // namespace

TEST(GwPdu, SubmitLengthChecks) {
  // For example, 163 + 32 + 10 = 205. 100 destinations in 2.0 are accepted, but 0 and 101 are not.
  // The 3.0 row with 100 destinations is 3373 bytes, cut to 373, while destinations start at 141.
  // The last 2.0 row is 159 bytes, cut to 150, ending just before Msg_Length at offset 150.
  const SubmitCase cases[] = {
      {true, 1, 10, 0, 205, kDecodeOk},
      {false, 1, 10, 0, 169, kDecodeOk},
      {true, 3, 140, 0, 163 + 96 + 140, kDecodeOk},
      {false, 100, 0, 0, 138 + 2100, kDecodeOk},
      {true, 0, 10, 0, 0, kDecodeBadDestCount},
      {false, 101, 10, 0, 0, kDecodeBadDestCount},
      {true, 1, 10, 1, 0, kDecodeBadLength},
      {false, 2, 5, -1, 0, kDecodeBadLength},
      {true, 100, 10, -3000, 0, kDecodeBadLength},  // cut inside the destinations
      {false, 1, 0, -9, 0, kDecodeBadLength},       // cut before Msg_Length
  };
  for (const SubmitCase& c : cases) {
    SubmitSpec s;
    s.v3 = c.v3;
    // All destinations share one number; only their count matters here.
    s.dests.assign(c.dests, "13900000000");
    s.content.assign(c.contentLength, 'x');
    Bytes pdu = BuildSubmit(7, s);
    if (c.expectedLength) {
      EXPECT_EQ(pdu.size(), c.expectedLength);
    }
    // Patch already ran inside BuildSubmit, so after this change the header still states the old
    // size.
    if (c.lengthDelta > 0) pdu.insert(pdu.end(), static_cast<size_t>(c.lengthDelta), 0);
    if (c.lengthDelta < 0) pdu.resize(pdu.size() - static_cast<size_t>(-c.lengthDelta));
    SubmitPdu out;
    EXPECT_EQ(DecodeSubmit(c.v3 ? Layout::V30 : Layout::V20, pdu.data(), pdu.size(), &out), c.expected)
        << "v3=" << c.v3 << " dests=" << c.dests << " delta=" << c.lengthDelta;
  }
}

TEST(GwPdu, SubmitFieldsInBothLayouts) {
  for (bool v3 : {true, false}) {
    SubmitSpec s;
    s.v3 = v3;
    // The second number fills its whole field with no closing zero, so the decoder must stop at
    // the field's width.
    s.dests = {"13800000001", std::string(v3 ? 32 : 21, '7')};  // a number filling its field
    s.content = "abc";
    s.udhi = 1;
    s.msgFmt = 8;
    s.pkTotal = 3;
    s.pkNumber = 2;
    Bytes pdu = BuildSubmit(1, s);
    SubmitPdu out;
    ASSERT_EQ(DecodeSubmit(v3 ? Layout::V30 : Layout::V20, pdu.data(), pdu.size(), &out), kDecodeOk);
    EXPECT_EQ(out.Dest_terminal_Id, s.dests);
    EXPECT_EQ(std::string(out.Msg_Content.begin(), out.Msg_Content.end()), "abc");
    EXPECT_EQ(out.Service_Id, "SVC01");
    EXPECT_EQ(out.Src_Id, "10658001");
    EXPECT_EQ(out.Msg_Src, "SP0001");
    EXPECT_EQ(out.FeeCode, "100");
    EXPECT_EQ(out.Fee_terminal_Id, "13800009999");
    EXPECT_EQ(out.TP_udhi, 1);
    EXPECT_EQ(out.Msg_Fmt, 8);
    EXPECT_EQ(out.Pk_total, 3);
    EXPECT_EQ(out.Pk_number, 2);
    EXPECT_EQ(out.Msg_Level, 2);
    // The 2.0 layout ends in 8 reserved bytes and carries no LinkID.
    EXPECT_EQ(out.LinkID, v3 ? "LNK42" : "");
  }
}

TEST(GwPdu, DeliverLengths) {
  StatusReport r;
  r.Stat = "DELIVRD";
  r.Dest_terminal_Id = "13800000001";
  for (Layout l : {Layout::V30, Layout::V20}) {
    DeliverPdu d;
    d.Registered_Delivery = 1;
    d.Msg_Content = EncodeStatusReport(l, r);
    // Status report content is 71 bytes in 3.0 and 60 in 2.0. With fixed parts of 109 and 85
    // bytes, the delivers come to 180 and 145.
    ASSERT_EQ(d.Msg_Content.size(), StatusReportLength(l));
    Bytes pdu = EncodeDeliver(l, 5, d);
    const bool v3 = l == Layout::V30;
    EXPECT_EQ(pdu.size(), v3 ? 180u : 145u);
    EXPECT_EQ(testgw_test::Be32(pdu.data()), pdu.size());
    // Registered_Delivery follows the source number (32 bytes plus a type byte in 3.0, 21 bytes in
    // 2.0), and the one-byte Msg_Length comes next.
    EXPECT_EQ(pdu[v3 ? 87 : 75], 1);           // Registered_Delivery
    EXPECT_EQ(pdu[v3 ? 88 : 76], v3 ? 71 : 60);  // Msg_Length
  }
  DeliverPdu mo;
  mo.Msg_Content.assign(200, 0x41);
  // 109 + 200 and 85 + 200.
  EXPECT_EQ(EncodeDeliver(Layout::V30, 1, mo).size(), 309u);
  EXPECT_EQ(EncodeDeliver(Layout::V20, 1, mo).size(), 285u);
  mo.Msg_Content.assign(256, 0x41);
  // The one-byte Msg_Length cannot state 256, and the encoder is expected to return nothing.
  EXPECT_TRUE(EncodeDeliver(Layout::V30, 1, mo).empty());
}

TEST(GwPdu, ResponseLengths) {
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t digest[16] = {};
  // 12 header bytes, then Status (4 bytes in 3.0, 1 in 2.0), a 16-byte digest and the version
  // byte.
  EXPECT_EQ(EncodeConnectResp(Layout::V30, 1, 0, digest, 0x30).size(), 33u);
  EXPECT_EQ(EncodeConnectResp(Layout::V20, 1, 0, digest, 0x20).size(), 30u);
  // The 8-byte Msg_Id is followed at offset 20 by a Result of 4 bytes in 3.0 and 1 byte in 2.0.
  Bytes r3 = EncodeSubmitResp(Layout::V30, 9, id, 0x01020304);
  Bytes r2 = EncodeSubmitResp(Layout::V20, 9, id, 7);
  ASSERT_EQ(r3.size(), 24u);
  ASSERT_EQ(r2.size(), 21u);
  EXPECT_EQ(testgw_test::Be32(r3.data() + 20), 0x01020304u);
  EXPECT_EQ(r2[20], 7);
  EXPECT_EQ(EncodeActiveTestResp(1).size(), 13u);
  EXPECT_EQ(EncodeQueryResp(1, 1, "SVC").size(), 63u);
  EXPECT_EQ(EncodeCancelResp(1, 0).size(), 16u);
}

TEST(GwAuth, DigestInputs) {
  uint8_t got[16], want[16];
  // 1 January 00:00:00: the number drops the month's leading zero, the text keeps it.
  CalcAuthenticationSource("SP0001", "abc", 101000000, got);
  testgw_test::Md5(std::string("SP0001") + std::string(9, '\0') + "abc" + "0101000000", want);
  EXPECT_TRUE(DigestsEqual(got, want));
  // A name shorter than six characters is not padded, and an empty secret adds nothing.
  CalcAuthenticationSource("ab12", "", 1214093005, got);
  testgw_test::Md5(std::string("ab12") + std::string(9, '\0') + "1214093005", want);
  EXPECT_TRUE(DigestsEqual(got, want));

  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(i);
  const std::string srcText(reinterpret_cast<const char*>(src), 16);
  // The Status enters at its version's width, zero here: four bytes in 3.0, one in 2.0.
  CalcAuthenticationIsmg(Layout::V30, 0, src, "abc", got);
  testgw_test::Md5(std::string(4, '\0') + srcText + "abc", want);
  EXPECT_TRUE(DigestsEqual(got, want));
  CalcAuthenticationIsmg(Layout::V20, 0, src, "abc", got);
  testgw_test::Md5(std::string(1, '\0') + srcText + "abc", want);
  EXPECT_TRUE(DigestsEqual(got, want));
  // Flipping one bit must make the comparison fail.
  want[15] ^= 1;
  EXPECT_FALSE(DigestsEqual(got, want));
}

TEST(GwMsgId, WireImageAndSequence) {
  const uint64_t v = relay::MakeMsgIdValue(12, 14, 9, 30, 5, 123456, 0xFFFF);
  uint8_t wire[8];
  relay::MsgIdToWire(v, wire);
  // The month fills the top four bits and the day the next five (process_test reads them with x >>
  // 60 and x >> 55). 12 is 1100 and 14 is 01110, whose first four bits 0111 complete 0xC7.
  EXPECT_EQ(wire[0], 0xC7);
  // The report of a further destination advances only the sequence, even across its wrap.
  EXPECT_EQ(MsgIdPlus(v, 1), relay::MakeMsgIdValue(12, 14, 9, 30, 5, 123456, 0));
  // 0xFFFA + 2 is 0xFFFC with no wrap, so the plain difference holds.
  EXPECT_EQ(MsgIdPlus(v - 5, 2), v - 3);

  MsgIdMaker maker(654321);
  // Next(3) takes three consecutive sequence numbers, so the following call starts three further
  // on; the uint16_t cast compares sequence parts modulo 2^16.
  const uint64_t a = maker.Next(3);
  const uint64_t b = maker.Next();
  // Bits 16 to 37 hold the gateway code given to the maker.
  EXPECT_EQ((a >> 16) & 0x3FFFFF, 654321u);
  EXPECT_EQ(static_cast<uint16_t>(b - a), 3);  // a's three sequence numbers stay a's
}
