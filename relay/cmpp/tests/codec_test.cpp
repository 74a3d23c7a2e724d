// Encoder-level checks of the relay codec: timestamp, login digest, Msg_Id
// layout, CMPP_SUBMIT layout and the refusal of PDUs that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/MD5.h"
#include "relay/cmpp/CmppEncoder.h"
#include "relay/cmpp/MsgId.h"
#include "relay/cmpp/tests/TestPeer.h"

namespace relay {
namespace {

// The CMPP timestamp carries only month to second, so the fixed year does not appear in any
// expected text or number.
platform::LocalTime At(int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = 2025;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// FormatTimestamp fills ten digits plus a terminator and returns the same digits as a number. The
// leading zero of "0101000000" is lost in the number, which gives 101000000.
TEST(CmppTimestamp, DigitsAndNumber) {
  char text[11];
  EXPECT_EQ(FormatTimestamp(At(1, 1, 0, 0, 0), text), 101000000u);
  EXPECT_STREQ(text, "0101000000");
  EXPECT_EQ(FormatTimestamp(At(12, 14, 9, 30, 5), text), 1214093005u);
  EXPECT_STREQ(text, "1214093005");
}

// The name is what the test passes to the encoder, and sentName is what Source_Addr is expected to
// hold after the cut to six characters.
struct AuthCase {
  const char* name;
  const char* sentName;  // the six characters Source_Addr carries
  const char* secret;
};

class CmppAuthentication : public ::testing::TestWithParam<AuthCase> {};

TEST_P(CmppAuthentication, DigestInputAndConnectLayout) {
  const AuthCase& c = GetParam();
  const platform::LocalTime t = At(1, 1, 0, 0, 0);
  // Expected input: name (at most 6), 9 zero bytes, secret, "0101000000".
  std::string input(c.sentName);
  // Nine zero bytes sit between the name and the secret. For "901234"/"pw" the digest input is 6 +
  // 9 + 2 + 10 = 27 bytes.
  input.append(9, '\0');
  input += c.secret;
  input += "0101000000";
  EXPECT_EQ(input.size(), std::strlen(c.sentName) + 9 + std::strlen(c.secret) + 10);
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()));
  md5.finalize();
  uint8_t expected[16];
  md5.raw_digest(expected);

  uint8_t pdu[kBuildBufferSize] = {0};
  size_t len = 0;
  ASSERT_EQ(EncodeConnect(pdu, sizeof pdu, 77, 0x30, c.name, c.secret, t, &len), 0);
  // 39 = 12 header + 6 Source_Addr + 16 digest + 1 version + 4 timestamp.
  ASSERT_EQ(len, 39u);
  EXPECT_EQ(test::Get32(pdu), 39u);
  EXPECT_EQ(test::Get32(pdu + 4), CMPP_CONNECT);
  EXPECT_EQ(test::Get32(pdu + 8), 77u);
  char sourceAddr[7] = {0};
  std::memcpy(sourceAddr, pdu + 12, 6);
  EXPECT_STREQ(sourceAddr, c.sentName);
  // A name shorter than six characters must be padded with zero bytes up to the sixth.
  for (size_t i = std::strlen(c.sentName); i < 6; ++i) EXPECT_EQ(pdu[12 + i], 0) << i;
  EXPECT_EQ(std::memcmp(pdu + 18, expected, 16), 0);
  EXPECT_EQ(pdu[34], 0x30);
  // The timestamp goes out as a 4-byte number, not as its ten digits.
  EXPECT_EQ(test::Get32(pdu + 35), 101000000u);
}

// The third case passes eight characters and expects only the first six to be sent and hashed. The
// last case uses a 14-character secret, the longest accepted.
INSTANTIATE_TEST_SUITE_P(Names, CmppAuthentication,
                         ::testing::Values(AuthCase{"abcd", "abcd", "secret"},
                                           AuthCase{"901234", "901234", "pw"},
                                           AuthCase{"90123456", "901234", "pw"},
                                           AuthCase{"sp0001", "sp0001", "abcdefghijklmn"}));  // 14 used whole

// Fifteen characters are one over the limit: the encoder returns kErrBadArgument and leaves len at
// 0.
TEST(CmppConnect, SecretOverFourteenCharactersIsRefused) {
  uint8_t pdu[kBuildBufferSize] = {0};
  size_t len = 0;
  EXPECT_EQ(EncodeConnect(pdu, sizeof pdu, 1, 0x30, "sp", "abcdefghijklmno", At(1, 1, 0, 0, 0), &len),
            kErrBadArgument);
  EXPECT_EQ(len, 0u);
}

// The expected value packs month at bit 60, day at 55, hour at 50, minute at 44, second at 38, a
// 22-bit g at 16 and a 16-bit s. Month 12 (1100) and the top four bits of day 14 (0111) make the
// first wire byte 0xC7 for every g and s.
TEST(CmppMsgId, FieldLayoutAndFirstWireByte) {
  for (uint32_t g : {0u, 1u, 123456u, 0x3FFFFFu}) {
    for (uint16_t s : {uint16_t{0}, uint16_t{1}, uint16_t{0xFFFF}}) {
      uint64_t v = MakeMsgIdValue(12, 14, 9, 30, 5, g, s);
      uint64_t expected = (uint64_t{12} << 60) + (uint64_t{14} << 55) + (uint64_t{9} << 50) + (uint64_t{30} << 44) +
                          (uint64_t{5} << 38) + (uint64_t{g} << 16) + s;
      EXPECT_EQ(v, expected);
      uint8_t w[8];
      MsgIdToWire(v, w);
      EXPECT_EQ(w[0], 0xC7);
      EXPECT_EQ(MsgIdFromWire(w), v);
    }
  }
  // The text form is the decimal value of the eight big-endian bytes, so a last byte of 0x2A alone
  // gives "42".
  const uint8_t w42[8] = {0, 0, 0, 0, 0, 0, 0, 0x2A};
  EXPECT_EQ(MsgIdText(w42), "42");
}

// Fills every field with recognisable text, so each wire offset can be located by its content.
SubmitRecord SampleSubmit(uint32_t contentLength) {
  SubmitRecord r{};
  r.Pk_total = 1;
  r.Pk_number = 1;
  r.Registered_Delivery = 1;
  r.Msg_Level = 3;
  std::strcpy(r.Service_Id, "SVC0123456");
  r.Fee_UserType = 2;
  std::strcpy(r.Fee_terminal_Id, "13900001111");
  r.Fee_terminal_type = 1;
  r.TP_pid = 0;
  r.TP_udhi = 0;
  r.Msg_Fmt = 8;
  std::strcpy(r.Msg_Src, "901234");
  std::strcpy(r.FeeType, "02");
  std::strcpy(r.FeeCode, "000010");
  std::strcpy(r.Src_Id, "10658000");
  r.DestUsr_tl = 1;
  std::strcpy(r.Dest_terminal_Id, "13800138000");
  r.Dest_terminal_type = 0;
  r.Msg_Length = contentLength;
  for (uint32_t i = 0; i < contentLength; ++i) r.Msg_Content[i] = static_cast<uint8_t>('a' + i % 26);
  std::strcpy(r.LinkID, "LINKID-0123456789ABC");
  return r;
}

TEST(CmppSubmit, LayoutInBothVersions) {
  const SubmitRecord r = SampleSubmit(10);
  struct V {
    uint8_t version;
    size_t total, feeTerminal, fmt, msgSrc, srcId, destCount, dest, msgLength, tail, tailWidth;
  };
  // The 3.0 offsets from the format byte onward run 12 past 2.0, because Fee_terminal_Id widens
  // from 21 to 32 bytes and gains a 1-byte type. The tail is a 20-byte LinkID in 3.0 and 8 bytes
  // in 2.0.
  for (const V& v : {V{0x30, 205, 35, 70, 71, 119, 140, 141, 174, 185, 20},
                     V{0x20, 169, 35, 58, 59, 107, 128, 129, 150, 161, 8}}) {
    SCOPED_TRACE(static_cast<int>(v.version));
    uint8_t pdu[kBuildBufferSize] = {0};
    size_t len = 0;
    ASSERT_EQ(EncodeSubmit(pdu, sizeof pdu, CmppLengths::For(v.version), 9, r, &len), 0);
    EXPECT_EQ(len, v.total);
    EXPECT_EQ(test::Get32(pdu), v.total);
    EXPECT_EQ(test::Get32(pdu + 4), CMPP_SUBMIT);
    EXPECT_EQ(pdu[20], 1);  // Pk_total
    EXPECT_EQ(pdu[22], 1);  // Registered_Delivery
    EXPECT_EQ(std::memcmp(pdu + 24, "SVC0123456", 10), 0);
    // The 12 compared bytes are 11 digits plus the zero padding that follows them.
    EXPECT_EQ(std::memcmp(pdu + v.feeTerminal, "13900001111", 12), 0);  // text then a zero
    if (v.version == 0x30) {
      EXPECT_EQ(pdu[67], 1);  // Fee_terminal_type
    }
    EXPECT_EQ(pdu[v.fmt], 8);
    EXPECT_EQ(std::memcmp(pdu + v.msgSrc, "901234", 6), 0);
    EXPECT_EQ(std::memcmp(pdu + v.srcId, "10658000", 8), 0);
    EXPECT_EQ(pdu[v.destCount], 1);
    EXPECT_EQ(std::memcmp(pdu + v.dest, "13800138000", 11), 0);
    EXPECT_EQ(pdu[v.msgLength], 10);
    EXPECT_EQ(std::memcmp(pdu + v.msgLength + 1, r.Msg_Content, 10), 0);
    EXPECT_EQ(std::memcmp(pdu + v.tail, r.LinkID, v.tailWidth), 0);
  }
}

// A submit costs 163 + 32 per destination + content in 3.0, and 138 + 21 per destination + content
// in 2.0. Each case must fit within kBuildBufferSize.
TEST(CmppSubmit, RefusesWhatDoesNotFitAndWritesNothingPastTheBuffer) {
  const CmppLengths v30 = CmppLengths::For(0x30);
  const CmppLengths v20 = CmppLengths::For(0x20);
  struct C {
    const CmppLengths* t;
    uint8_t dests;
    uint32_t length;
    int expected;
  } cases[] = {
      {&v30, 26, 29, 0},                // 163 + 832 + 29 = 1024 exactly
      {&v30, 26, 30, kErrPduTooLarge},  // 1025
      {&v30, 27, 0, kErrPduTooLarge},
      {&v30, 101, 0, kErrPduTooLarge},
      {&v30, 1, 256, kErrPduTooLarge},  // would not fit its length byte
      {&v20, 42, 4, 0},                 // 138 + 882 + 4 = 1024
      {&v20, 42, 5, kErrPduTooLarge},
  };
  for (const C& c : cases) {
    SubmitRecord r = SampleSubmit(0);
    r.DestUsr_tl = c.dests;
    r.Msg_Length = c.length;
    uint8_t pdu[kBuildBufferSize + 16];
    // Sixteen 0xEE guard bytes past the buffer must stay unchanged, whether the encode succeeds or
    // is refused.
    std::memset(pdu, 0xEE, sizeof pdu);
    size_t len = 0;
    EXPECT_EQ(EncodeSubmit(pdu, kBuildBufferSize, *c.t, 1, r, &len), c.expected)
        << int{c.dests} << "/" << c.length;
    for (size_t i = kBuildBufferSize; i < sizeof pdu; ++i) ASSERT_EQ(pdu[i], 0xEE);
    if (c.expected == 0) {
      // Every accepted case here is an exact fit, so its length equals the whole buffer.
      EXPECT_EQ(len, static_cast<size_t>(kBuildBufferSize));
    }
  }
}

TEST(CmppDeliverResp, WidthFollowsTheVersionByte) {
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // With the version byte 0x10 or 0x20, Result is one byte (21 in total). With 0x21 or 0x30 it is
  // four bytes (24 in total), so For gives 0x21 the 3.0 widths.
  for (auto [version, expected] : {std::pair<uint8_t, size_t>{0x20, 21}, {0x10, 21}, {0x21, 24}, {0x30, 24}}) {
    uint8_t pdu[kBuildBufferSize] = {0};
    size_t len = 0;
    ASSERT_EQ(EncodeDeliverResp(pdu, sizeof pdu, CmppLengths::For(version), 5, id, 7, &len), 0);
    EXPECT_EQ(len, expected) << int{version};
    EXPECT_EQ(std::memcmp(pdu + 12, id, 8), 0);
    EXPECT_EQ(expected == 24 ? test::Get32(pdu + 20) : pdu[20], 7u);
  }
}

TEST(CmppLengthTable, BothVersions) {
  const CmppLengths a = CmppLengths::For(0x30), b = CmppLengths::For(0x20);
  // The connect answer is 12 + 4 status + 16 + 1 = 33 in 3.0, and 12 + 1 + 16 + 1 = 30 in 2.0.
  EXPECT_EQ(a.connectRespBody + 12, 33u);
  EXPECT_EQ(b.connectRespBody + 12, 30u);
  EXPECT_EQ(a.submitRespBody + 12, 24u);
  EXPECT_EQ(b.submitRespBody + 12, 21u);
  EXPECT_EQ(a.deliverFixedBody + 12, 109u);
  EXPECT_EQ(b.deliverFixedBody + 12, 85u);
  // The report is 8 Msg_Id + 7 Stat + 10 + 10 + destination + 4 SMSC sequence, with a 32-byte
  // destination (71) in 3.0 and a 21-byte one (60) in 2.0.
  EXPECT_EQ(a.reportLength, 71u);
  EXPECT_EQ(b.reportLength, 60u);
  EXPECT_EQ(SubmitLength(a, 1, 10), 205u);
  EXPECT_EQ(SubmitLength(b, 1, 10), 169u);
}

}  // namespace
}  // namespace relay
