// The codec on a socket pair: counters and new identifiers, the layout of the
// sent PDUs, both readers with their length checks and automatic answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

// Each test gets a fresh connected socket pair, with sp playing the SP end on pair.a and smg the
// gateway end on pair.b. Raw bytes written on one end are read back on the other with ReadPdu or
// SendBytes.
struct Codec : ::testing::Test {
  SocketPair pair;
  TestCodec sp{2};   // writes on pair.a
  TestCodec smg{2};  // reads on pair.b
};

// Reads a fixed-width text field of a PDU at a byte offset; GetSubStr stops at the width or the
// first zero byte, so zero-filled tails drop out of the result.
std::string TextAt(const std::vector<unsigned char>& pdu, size_t offset, size_t width) {
  return GetSubStr(pdu.data() + offset, static_cast<int>(width));
}

}  // namespace

// Each IncreaseX call returns the value before its step, so two calls return 0 and 1 and GetSeqId
// then reads 2.
TEST(CodecCounters, SequencesStartAtZeroAndWrapIndependently) {
  TestCodec c;
  EXPECT_EQ(c.IncreaseSeqId(), 0u);
  EXPECT_EQ(c.IncreaseSeqId(), 1u);
  EXPECT_EQ(c.GetSeqId(), 2u);
  // These 65535 steps use up 0 through 65534, so the next call returns 65535 and the one after
  // wraps to 0: a 16-bit range.
  for (int i = 0; i < 65535; ++i) c.IncreaseMsgIdSeq();
  EXPECT_EQ(c.IncreaseMsgIdSeq(), 65535);
  EXPECT_EQ(c.IncreaseMsgIdSeq(), 0);
  EXPECT_EQ(c.IncreaseLinkSeqId(), 0u);  // untouched by the Msg_Id sequence
  EXPECT_EQ(c.IncreaseSmscSeqId(), 0u);
  EXPECT_EQ(c.IncreaseSmscSeqId(), 1u);
}

// The link identifier is 20 characters: the first four of the misc id, twelve digits, then the
// link sequence as four digits. Each GetLinkId call steps that sequence, so the first call shows
// 0000 and the second 0001.
TEST(CodecCounters, LinkIdIsMiscIdTimeAndFourDigits) {
  TestCodec c;
  c.SetMiscId("ABCDEF");  // only four characters count
  char id[21];
  c.GetLinkId(id);
  std::string s(id);
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s.substr(0, 4), "ABCD");
  for (char ch : s.substr(4)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.substr(16), "0000");
  c.GetLinkId(id);
  EXPECT_EQ(std::string(id).substr(16), "0001");
  // A sequence of 10000 is written as 0000, so the identifier stays at 20 characters instead of
  // growing to 21.
  for (int i = 0; i < 9998; ++i) c.IncreaseLinkSeqId();  // sequence now 10000
  c.GetLinkId(id);
  EXPECT_EQ(std::string(id).size(), 20u);
  EXPECT_EQ(std::string(id).substr(16), "0000");
}

// GetMsgid returns a host-order value whose top four bits are the local month, 1 to 12. ParseMsgid
// takes the wire image, so each value is swapped with hton64 first, and the sequence part counts
// up from 0 per call.
TEST(CodecCounters, MsgIdCarriesTimeGatewayCodeAndSequence) {
  TestCodec c;
  c.SetIsmgCode("123456");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  uint64_t first = c.GetMsgid();
  uint64_t second = c.GetMsgid();
  EXPECT_EQ(first >> 60, static_cast<uint64_t>(tm.tm_mon + 1));
  std::string time, code;
  int seq = -1;
  ParseMsgid(hton64(first), time, code, seq);
  EXPECT_EQ(code, "123456");
  EXPECT_EQ(seq, 0);
  ParseMsgid(hton64(second), time, code, seq);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(c.GetDoneTime().size(), 10u);
}

// The 39-byte CMPP_CONNECT is a 12-byte header, a 6-byte name at 12, a 16-byte digest at 18, the
// version byte at 34 and a four-byte timestamp at 35. A name longer than six is cut to its first
// six characters, and the digest is taken over that cut name.
TEST_F(Codec, ConnectCarriesCutNameDigestVersionAndTimestamp) {
  struct Case {
    std::string name, sent;
  } cases[] = {{"SP000123", "SP0001"}, {"SP01", "SP01"}};
  for (const auto& c : cases) {
    ASSERT_EQ(sp.SendConnect(pair.a, 9, c.name.c_str(), "secret", 0x30), 0);
    auto pdu = ReadPdu(pair.b);
    ASSERT_EQ(pdu.size(), 39u);
    EXPECT_EQ(U32At(pdu, 4), CMPP_CONNECT);
    EXPECT_EQ(U32At(pdu, 8), 9u);
    EXPECT_EQ(TextAt(pdu, 12, 6), c.sent);
    EXPECT_EQ(pdu[34], 0x30);
    // The timestamp goes back into AuthSource, so the digest only matches if it was computed with
    // the same timestamp that was sent.
    uint32_t ts = U32At(pdu, 35);
    EXPECT_GE(ts, 101000000u);  // MMDDHHMMSS read as a number
    EXPECT_LE(ts, 1231235959u);
    std::vector<unsigned char> auth(pdu.begin() + 18, pdu.begin() + 34);
    EXPECT_EQ(auth, AuthSource(c.sent, "secret", ts)) << c.name;
  }
}

TEST_F(Codec, SubmitLayoutAndTheBuildBufferLimit) {
  // Destinations are passed as one flat array of 32-byte slots, and the codec takes as many slots
  // as the count argument says.
  char dest[3 * 32] = {};
  std::strcpy(dest, "13900001111");
  std::strcpy(dest + 32, "13900002222");
  std::strcpy(dest + 64, "13900003333");
  // Short literals: the codec stops at their terminators and zero-fills the fields.
  ASSERT_EQ(sp.SendSubmit(pair.a, 3, hton64(77), 1, 1, 1, 2, "ABC", 0, "", 0, 0, 0, 15, "SP0001", "01", "000010",
                          "", "", "1065", 1, dest, 0, 10, "0123456789", "L1"),
            0);
  // The count passed is 1, so only the first slot goes out: 163 fixed bytes, one 32-byte
  // destination and 10 content bytes make 205.
  auto pdu = ReadPdu(pair.b);
  ASSERT_EQ(pdu.size(), 205u);  // 163 + 32 + 10
  EXPECT_EQ(U32At(pdu, 4), CMPP_SUBMIT);
  EXPECT_EQ(TextAt(pdu, 24, 10), "ABC");
  EXPECT_EQ(pdu[27], 0);
  EXPECT_EQ(TextAt(pdu, 71, 6), "SP0001");
  EXPECT_EQ(TextAt(pdu, 119, 21), "1065");
  EXPECT_EQ(pdu[140], 1);
  EXPECT_EQ(TextAt(pdu, 141, 32), "13900001111");
  // After the single destination slot ends at 173, the content length sits at 174 and the content
  // at 175. The 20-byte LinkID closes the PDU at 205.
  EXPECT_EQ(pdu[174], 10);
  EXPECT_EQ(TextAt(pdu, 175, 10), "0123456789");
  EXPECT_EQ(TextAt(pdu, 185, 20), "L1");
  uint64_t id;
  std::memcpy(&id, pdu.data() + 12, 8);
  EXPECT_EQ(id, hton64(77));  // the wire image goes out unchanged

  // 163 + 32 * 27 = 1027 does not fit the 1024-byte build buffer: refused, nothing sent.
  std::vector<char> many(27 * 32, 0);
  EXPECT_EQ(sp.SendSubmit(pair.a, 4, 0, 1, 1, 0, 0, "", 0, "", 0, 0, 0, 0, "", "", "", "", "", "", 27, many.data(),
                          0, 0, "", ""),
            4);
  EXPECT_EQ(sp.SendSubmit(pair.a, 5, 0, 1, 1, 0, 0, "", 0, "", 0, 0, 0, 0, "", "", "", "", "", "", 3, dest, 0, 255,
                          std::string(255, 'x').c_str(), ""),
            0);  // 163 + 96 + 255 = 514 fits
  pdu = ReadPdu(pair.b);
  EXPECT_EQ(pdu.size(), 514u);
  EXPECT_EQ(U32At(pdu, 8), 5u);  // the refused one never reached the wire
}

TEST_F(Codec, DeliverSendsAtMost160ContentBytes) {
  std::string content(161, 'm');
  // 160 content bytes give a 269-byte PDU, 109 fixed bytes plus the content. 161 bytes make
  // SendDeliver return -1, and nothing reaches the peer.
  ASSERT_EQ(sp.SendDeliver(pair.a, 1, 0, "1065", "SVC", 0, 0, 0, "139", 0, 0, 160, content.c_str(), ""), 0);
  EXPECT_EQ(ReadPdu(pair.b).size(), 269u);
  EXPECT_EQ(sp.SendDeliver(pair.a, 2, 0, "1065", "SVC", 0, 0, 0, "139", 0, 0, 161, content.c_str(), ""), -1);
  EXPECT_TRUE(Silent(pair.b));
}

TEST_F(Codec, SpReaderDecodesAndAnswersDelivers) {
  struct Case {
    unsigned char rd;
    std::vector<unsigned char> content;
    unsigned decode;
    size_t stored;
  } cases[] = {
      {0, std::vector<unsigned char>(140, 'a'), 0, 140},
      {0, std::vector<unsigned char>(200, 'b'), 0, 160},  // the length byte is unsigned
      {1, std::vector<unsigned char>(70, 0), 4, 0},       // a report must be 71 bytes
      {2, std::vector<unsigned char>(5, 'c'), 7, 0},
  };
  uint32_t seq = 100;
  for (const auto& c : cases) {
    // The Msg_Id is given in wire order, so the automatic CMPP_DELIVER_RESP must echo exactly
    // these eight bytes.
    uint64_t id = hton64(0xABCDEF0123ull + seq);
    ASSERT_TRUE(SendBytes(pair.b, MakePdu(CMPP_DELIVER, seq, DeliverBody(id, c.rd, c.content))));
    auto msg = std::make_unique<cmpp_smgtosp>();
    // Prefilling the content with Z shows how far the reader writes: bytes past the stored length
    // keep the Z.
    std::memset(msg->Body.Deliver.Msg_Content, 'Z', 256);
    unsigned decode = 99;
    EXPECT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
    EXPECT_EQ(decode, c.decode);
    // Total_Length holds the full PDU size even when the content was too long to store. For the
    // 200-byte case that is 309, while only 160 bytes are copied.
    EXPECT_EQ(Val(msg->Total_Length), 109 + c.content.size());
    // Cases with stored 0 fail to decode, so their content fields are not checked.
    if (c.stored) {
      EXPECT_EQ(msg->Body.Deliver.Msg_Length, c.content.size());
      EXPECT_EQ(msg->Body.Deliver.Msg_Content[c.stored - 1], c.content[0]);
      EXPECT_EQ(msg->Body.Deliver.Msg_Content[c.stored], 'Z');  // the rest stays as the record held it
      EXPECT_EQ(GetSubStr(msg->Body.Deliver.LinkID, 20), "LINKID");
    }
    // Every deliver gets a 24-byte CMPP_DELIVER_RESP, decoded or not: the header, the echoed
    // Msg_Id at 12 and the four-byte result at 20.
    auto resp = ReadPdu(pair.b);
    ASSERT_EQ(resp.size(), 24u);
    EXPECT_EQ(U32At(resp, 4), CMPP_DELIVER_RESP);
    EXPECT_EQ(U32At(resp, 8), seq);
    uint64_t echoed;
    std::memcpy(&echoed, resp.data() + 12, 8);
    EXPECT_EQ(echoed, id);
    EXPECT_EQ(U32At(resp, 20), c.decode);  // 0 as four zero bytes, else the decode result
    ++seq;
  }
}

TEST_F(Codec, SpReaderDecodesStatusReports) {
  cmpp_status_report r{};
  r.Msg_Id = hton64(555);
  std::memcpy(r.Stat, "DELIVRD", 7);
  std::memcpy(r.Submit_time, "1214093005", 10);
  std::memcpy(r.Done_time, "1214093010", 10);
  std::strcpy(r.Dest_terminal_Id, "13900001111");
  r.SMSC_sequence = htonl(4242);
  // The report travels as the raw record bytes, 71 of them, so the PDU is 109 + 71 = 180. Its
  // multi-byte fields are set in network order with hton64 and htonl.
  std::vector<unsigned char> content(sizeof r);
  std::memcpy(content.data(), &r, sizeof r);
  auto pdu = MakePdu(CMPP_DELIVER, 1, DeliverBody(hton64(9), 1, content));
  ASSERT_EQ(pdu.size(), 180u);
  ASSERT_TRUE(SendBytes(pair.b, pdu));
  auto msg = std::make_unique<cmpp_smgtosp>();
  unsigned decode = 9;
  ASSERT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
  EXPECT_EQ(decode, 0u);
  const auto& rep = msg->Body.Deliver.Status_Report;
  // Msg_Id stays the wire image set above, unlike SMSC_sequence below.
  EXPECT_EQ(Val(rep.Msg_Id), hton64(555));
  EXPECT_EQ(GetSubStr(rep.Stat, 7), "DELIVRD");
  EXPECT_EQ(Val(rep.SMSC_sequence), 4242u);  // host order in the record
  // The automatic answer carries result 0 for a report that decoded.
  EXPECT_EQ(U32At(ReadPdu(pair.b), 20), 0u);
}

TEST_F(Codec, SpReaderAnswersLinkCommandsAndIgnoresTheRest) {
  auto msg = std::make_unique<cmpp_smgtosp>();
  unsigned decode = 0;
  // A CMPP_TERMINATE of 13 bytes is still answered; the decode result says 4.
  ASSERT_TRUE(SendBytes(pair.b, MakePdu(CMPP_TERMINATE, 5, {0})));
  EXPECT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
  EXPECT_EQ(decode, 4u);
  auto resp = ReadPdu(pair.b);
  ASSERT_EQ(resp.size(), 12u);
  EXPECT_EQ(U32At(resp, 4), CMPP_TERMINATE_RESP);
  EXPECT_EQ(U32At(resp, 8), 5u);

  // An empty CMPP_ACTIVE_TEST is answered with a 13-byte CMPP_ACTIVE_TEST_RESP whose one body byte
  // is zero.
  ASSERT_TRUE(SendBytes(pair.b, MakePdu(CMPP_ACTIVE_TEST, 6, {})));
  EXPECT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
  EXPECT_EQ(decode, 0u);
  resp = ReadPdu(pair.b);
  ASSERT_EQ(resp.size(), 13u);
  EXPECT_EQ(U32At(resp, 4), CMPP_ACTIVE_TEST_RESP);
  EXPECT_EQ(resp[12], 0);

  // Requests the SP side does not serve, and responses: no answer.
  ASSERT_TRUE(SendBytes(pair.b, MakePdu(CMPP_QUERY, 7, std::vector<unsigned char>(27, 0))));
  // The SP reader returns 0 for an unserved CMPP_QUERY but sets the decode result to 2 and writes
  // nothing back.
  EXPECT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
  EXPECT_EQ(decode, 2u);
  std::vector<unsigned char> sresp(12, 0);
  // The 12-byte body ends in a four-byte Result in network order, so setting byte 11 alone yields
  // 3.
  sresp[11] = 3;
  ASSERT_TRUE(SendBytes(pair.b, MakePdu(CMPP_SUBMIT_RESP, 8, sresp)));
  EXPECT_EQ(sp.RecvSmgMsg(pair.a, msg.get(), decode), 0);
  EXPECT_EQ(decode, 0u);
  EXPECT_EQ(Val(msg->Body.Submit_Resp.Result), 3u);
  EXPECT_TRUE(Silent(pair.b));
}

TEST_F(Codec, ReadersRefuseTotalLengthsOutsideTheBuffer) {
  // Values 0, 8 and 11 are below the 12-byte header, and 4109 and 5000 are above 4108. For each of
  // them both readers return 4 after reading the header, and the SP reader still keeps the length
  // in the record.
  for (uint32_t bad : {0u, 8u, 11u, 4109u, 5000u}) {
    SocketPair p;
    std::vector<unsigned char> header(12, 0);
    PutU32(header, 0, bad);
    PutU32(header, 4, CMPP_DELIVER);
    ASSERT_TRUE(SendBytes(p.b, header));
    auto rec = std::make_unique<cmpp_smgtosp>();
    unsigned decode = 0;
    EXPECT_EQ(sp.RecvSmgMsg(p.a, rec.get(), decode), 4) << bad;
    EXPECT_EQ(Val(rec->Total_Length), bad);

    // The same header, now marked CMPP_SUBMIT, is sent the other way to test the gateway reader.
    PutU32(header, 4, CMPP_SUBMIT);
    ASSERT_TRUE(SendBytes(p.a, header));
    auto srec = std::make_unique<cmpp_sptosmg>();
    EXPECT_EQ(smg.RecvSpMsg(p.b, srec.get(), decode), 4) << bad;
    EXPECT_TRUE(Silent(p.a, 0));  // nothing answered
  }
  // 4108 is the largest PDU a reader takes.
  std::vector<unsigned char> body(4096, 0);
  ASSERT_TRUE(SendBytes(pair.b, MakePdu(0x12345678, 1, body)));
  auto rec = std::make_unique<cmpp_smgtosp>();
  unsigned decode = 0;
  EXPECT_EQ(sp.RecvSmgMsg(pair.a, rec.get(), decode), 0);
  EXPECT_EQ(decode, 2u);
}

TEST_F(Codec, GatewayReaderAnswersSubmitsWithNewIds) {
  smg.SetIsmgCode("000042");
  struct Case {
    std::vector<unsigned char> pdu;
    unsigned decode;
  };
  auto good = MakePdu(CMPP_SUBMIT, 1, SubmitBody(3, "hello"));
  // This PDU is one byte short, with Total_Length fixed to match, so only the reader's body check
  // can catch it.
  auto shortByOne = good;
  shortByOne.pop_back();
  PutU32(shortByOne, 0, static_cast<uint32_t>(shortByOne.size()));
  auto zero = MakePdu(CMPP_SUBMIT, 1, SubmitBody(1, "x"));
  // Byte 140 is the destination count, as in the sent layout; both 0 and 101 give decode result 1.
  zero[140] = 0;
  auto many = MakePdu(CMPP_SUBMIT, 1, SubmitBody(1, "x"));
  many[140] = 101;
  auto longContent = MakePdu(CMPP_SUBMIT, 1, SubmitBody(1, std::string(161, 'q')));
  // A 20-byte body stops well short of the fixed fields.
  auto tiny = MakePdu(CMPP_SUBMIT, 1, std::vector<unsigned char>(20, 0));
  Case cases[] = {{good, 0}, {shortByOne, 4}, {zero, 1}, {many, 1}, {longContent, 4}, {tiny, 4}};
  std::vector<uint64_t> ids;
  uint32_t seq = 10;
  for (auto& c : cases) {
    // Each case gets its own sequence, so each answer can be matched to its PDU.
    PutU32(c.pdu, 8, seq);
    ASSERT_TRUE(SendBytes(pair.a, c.pdu));
    auto rec = std::make_unique<cmpp_sptosmg>();
    unsigned decode = 99;
    // The reader returns 0 even when decoding fails. Every case, failed ones included, is answered
    // with a 24-byte CMPP_SUBMIT_RESP carrying the decode result and a new Msg_Id.
    EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
    EXPECT_EQ(decode, c.decode) << seq;
    auto resp = ReadPdu(pair.a);
    ASSERT_EQ(resp.size(), 24u);
    EXPECT_EQ(U32At(resp, 4), CMPP_SUBMIT_RESP);
    EXPECT_EQ(U32At(resp, 8), seq);
    EXPECT_EQ(U32At(resp, 20), c.decode);
    uint64_t id;
    std::memcpy(&id, resp.data() + 12, 8);
    EXPECT_EQ(Val(rec->Body.Submit.Msg_Id), id);  // the record holds the new identifier's wire image
    std::string time, code;
    int s = -1;
    ParseMsgid(id, time, code, s);
    EXPECT_EQ(code, "000042");
    ids.push_back(id);
    if (c.decode == 0) {
      EXPECT_EQ(rec->Body.Submit.DestUsr_tl, 3);
      EXPECT_EQ(GetSubStr(rec->Body.Submit.Dest_terminal_Id[2], 32), "13900001002");
      EXPECT_EQ(rec->Body.Submit.Msg_Length, 5);
      EXPECT_EQ(GetSubStr(rec->Body.Submit.Msg_Content, 5), "hello");
      EXPECT_EQ(GetSubStr(rec->Body.Submit.LinkID, 20), "LINK");
      EXPECT_EQ(GetSubStr(rec->Body.Submit.Src_Id, 21), "1065");
    }
    ++seq;
  }
  // Sorting and then unique checks that no two answers share a Msg_Id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(Codec, GatewayReaderAnswersQueryCancelAndLinkTests) {
  auto rec = std::make_unique<cmpp_sptosmg>();
  unsigned decode = 0;
  std::vector<unsigned char> query(27, 0);
  // The 27-byte query body is an 8-byte day, a type byte at 8, a 10-byte code at 9 and 8 bytes
  // left zero.
  std::memcpy(query.data(), "20261214", 8);
  query[8] = 1;
  std::memcpy(query.data() + 9, "SVC1234567", 10);  // fills the field
  ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_QUERY, 3, query)));
  EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
  EXPECT_EQ(decode, 0u);
  auto resp = ReadPdu(pair.a);
  // 63 bytes are the 12-byte header, the 8-byte day, the type byte, the 10-byte code and eight
  // four-byte counters.
  ASSERT_EQ(resp.size(), 63u);
  EXPECT_EQ(U32At(resp, 4), CMPP_QUERY_RESP);
  EXPECT_EQ(std::string(resp.begin() + 12, resp.begin() + 20), "20261214");  // the day asked about
  EXPECT_EQ(resp[20], 1);
  EXPECT_EQ(std::string(resp.begin() + 21, resp.begin() + 31), "SVC1234567");
  for (size_t off = 31; off < 63; off += 4) EXPECT_EQ(U32At(resp, off), 0u);

  // An 8-byte CMPP_CANCEL body decodes and is answered with success 0. A 9-byte one gives decode
  // result 4 and success 1, still in a 16-byte answer.
  for (auto [length, success] : {std::pair<size_t, uint32_t>{8, 0}, {9, 1}}) {
    ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_CANCEL, 4, std::vector<unsigned char>(length, 1))));
    EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
    EXPECT_EQ(decode, length == 8 ? 0u : 4u);
    resp = ReadPdu(pair.a);
    ASSERT_EQ(resp.size(), 16u);
    EXPECT_EQ(U32At(resp, 12), success);
  }

  ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_ACTIVE_TEST, 5, {})));
  EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
  EXPECT_EQ(ReadPdu(pair.a).size(), 13u);
  ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_TERMINATE, 6, {})));
  EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
  EXPECT_EQ(U32At(ReadPdu(pair.a), 4), CMPP_TERMINATE_RESP);

  // CMPP_DELIVER_RESP and a later CMPP_CONNECT are decoded, never answered.
  std::vector<unsigned char> dresp(12, 0);
  dresp[11] = 7;
  ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_DELIVER_RESP, 7, dresp)));
  EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
  EXPECT_EQ(Val(rec->Body.Deliver_Resp.Result), 7u);
  // Sending through sp's codec gives the gateway reader a real CMPP_CONNECT, and its name lands in
  // Source_Addr.
  ASSERT_EQ(sp.SendConnect(pair.a, 8, "SP0001", "pw", 0x30), 0);
  EXPECT_EQ(smg.RecvSpMsg(pair.b, rec.get(), decode), 0);
  EXPECT_EQ(decode, 0u);
  EXPECT_EQ(GetSubStr(rec->Body.Connect.Source_Addr, 6), "SP0001");
  // Silent checks that neither the deliver response nor the connect drew any bytes back.
  EXPECT_TRUE(Silent(pair.a));
}

// Both readers against a peer that stalls or drips inside a PDU: a PDU that
// began must arrive whole within one time-out, else 10060 (the owner drops the
// link); the whole fake PDU carried in the cut one's text is never decoded.
TEST(CodecFraming, PduCutShortIsNeverReadOn) {
  std::string text(140, 'm');
  auto fake = MakePdu(CMPP_DELIVER, 0x666, DeliverBody(0x66, 0, Bytes("fake")));
  std::copy(fake.begin(), fake.end(), text.begin() + 10);
  const auto deliver = MakePdu(CMPP_DELIVER, 0x777, DeliverBody(0x77, 0, Bytes(text)));
  const auto submit = MakePdu(CMPP_SUBMIT, 0x888, SubmitBody(1, text));
  // Where the fake begins: header, the fields before the content, 10 text bytes.
  constexpr size_t kBeforeFake = 0;  // stands for that offset in the cases
  // Content starts at byte 89 of the deliver and at byte 175 of the one-destination submit. Ten
  // more bytes reach the fake PDU, at 99 and 185.
  const size_t fakeAtDeliver = 12 + 77 + 10, fakeAtSubmit = 12 + 163 + 10;
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // pieces end at these offsets
    // The drip case waits 300 ms at each of five cuts, 1.5 s in all, as long as a single stall.
    // The last case waits 300 ms in all.
    int pauseMs;
    int expected;
  } cases[] = {
      {"stall right before the fake PDU", {kBeforeFake}, 1500, 10060},
      {"stall inside the header", {7}, 1500, 10060},
      {"drip: every piece in time, the whole late", {20, 60, 100, 140, 180}, 300, 10060},
      {"slow but whole in time", {30, 120}, 150, 0},
  };
  for (bool spSide : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (spSide ? " (SP side)" : " (gateway side)"));
      SocketPair p;
      TestCodec reader{1};
      const auto& pdu = spSide ? deliver : submit;
      // The peer thread writes the PDU piece by piece while the reader blocks on the other end.
      std::thread peer([&] {
        size_t from = 0;
        auto cuts = c.cuts;
        // A cut equal to kBeforeFake is replaced by the fake PDU's offset for the side under test.
        for (size_t& cut : cuts)
          if (cut == kBeforeFake) cut = spSide ? fakeAtDeliver : fakeAtSubmit;
        // The last piece always ends at the PDU's end, and no pause follows it.
        cuts.push_back(pdu.size());
        for (size_t to : cuts) {
          SendBytes(p.b, std::vector<unsigned char>(pdu.begin() + static_cast<long>(from),
                                                    pdu.begin() + static_cast<long>(to)));
          from = to;
          if (to != pdu.size()) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        }
      });
      unsigned decode = 9;
      int r;
      uint32_t seq;
      if (spSide) {
        auto rec = std::make_unique<cmpp_smgtosp>();
        r = reader.RecvSmgMsg(p.a, rec.get(), decode);
        seq = rec->Sequence_Id;
      } else {
        auto rec = std::make_unique<cmpp_sptosmg>();
        r = reader.RecvSpMsg(p.a, rec.get(), decode);
        seq = rec->Sequence_Id;
      }
      // Joining first makes sure all of the peer's writes are done before the other end is checked
      // for silence.
      peer.join();
      EXPECT_EQ(r, c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(decode, 0u);
        // The sequence is the outer PDU's, not the fake's 0x666.
        EXPECT_EQ(seq, spSide ? 0x777u : 0x888u);
        EXPECT_FALSE(ReadPdu(p.b).empty());  // the answer
      } else {
        EXPECT_TRUE(Silent(p.b, 0));  // the cut PDU is not answered
      }
    }
  }
}
