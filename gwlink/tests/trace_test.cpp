// The protocol trace: the dump, the field blocks with their exact labels, and
// that every text reaches the log callback unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

// The 94 stars frame each field block above and below.
const std::string kStars(94, '*');

std::string Block(const std::string& firstLine, const std::string& part) {
  // Builds a trace block exactly: CRLF, "/", stars, the header line, the command's field lines,
  // stars, "/", CRLF and a final "\n".
  return "\r\n/" + kStars + firstLine + part + kStars + "/\r\n\n";
}

struct Trace : ::testing::Test {
  SocketPair pair;
  // Only `sender` has the log callback; `reader` traces nothing.
  TestCodec sender{2, CaptureLog};
  TestCodec reader{2};
  void SetUp() override { ClearLogs(); }
  // The dump and the block of the one PDU just sent.
  void Sent(std::string& dump, std::string& block) {
    auto logs = Logs();
    // One send logs exactly two texts: the hex dump, then the field block.
    ASSERT_EQ(logs.size(), 2u);
    dump = logs[0];
    block = logs[1];
    // Reads the sent PDU from the other end, so it doesn't sit in front of the next test's data.
    ReadPdu(pair.b);
  }
  // Trace of raw bytes as a reader would trace them.
  std::string BlockOf(const std::vector<unsigned char>& pdu) {
    ClearLogs();
    // Composes and traces raw bytes without sending them. The last log line is the block, since
    // the trace of a composed PDU has no dump.
    auto pkg = std::make_unique<cmpp_pkg>();
    sender.ComposeCmppPkg(pkg.get(), pdu.data(), static_cast<int>(pdu.size()));
    sender.TracePkg(pkg.get());
    auto logs = Logs();
    return logs.empty() ? std::string() : logs.back();
  }
};

}  // namespace

TEST_F(Trace, NothingWithoutLogCallback) {
  TestCodec quiet{2};
  ASSERT_EQ(quiet.SendActiveTest(pair.a, 1), 0);
  auto pkg = std::make_unique<cmpp_pkg>();
  unsigned char bytes[12] = {0, 0, 0, 12, 0, 0, 0, 8};
  EXPECT_EQ(quiet.ComposeCmppPkg(pkg.get(), bytes, 12), 0);
  EXPECT_EQ(quiet.TracePkg(pkg.get()), 0);
  EXPECT_TRUE(Logs().empty());
}

// The dump is the direction label, then each byte as "xx " (12 bytes here).
TEST_F(Trace, ActiveTestDumpAndBlockExactly) {
  ASSERT_EQ(sender.SendActiveTest(pair.a, 7), 0);
  std::string dump, block;
  Sent(dump, block);
  EXPECT_EQ(dump, "SP<->SMG:\r\n\t00 00 00 0c 00 00 00 08 00 00 00 07 ");
  EXPECT_EQ(block, Block("\r\n\tTotal_Length: <12>, Command_Id: <CMPP_ACTIVE_TEST(0x00000008)>, Sequence_Id: <7>.\r\n",
                         ""));
}

TEST_F(Trace, SubmitRespBlockExactly) {
  ASSERT_EQ(sender.SendSubmitResp(pair.a, 3, hton64(0xC700000000000001ull), 0), 0);
  std::string dump, block;
  Sent(dump, block);
  EXPECT_EQ(dump.rfind("SMG->SP:\r\n\t", 0), 0u);
  EXPECT_EQ(block,
            Block("\r\n\tTotal_Length: <24>, Command_Id: <CMPP_SUBMIT_RESP(0x80000004)>, Sequence_Id: <3>.\r\n",
                  "\tMsg_Id:\t<14339461213547659265>\r\n\tResult:\t<0>\r\n"));  // December: a positive number
}

TEST_F(Trace, ConnectDumpsThreeLinesAndTheDigestInHex) {
  ASSERT_EQ(sender.SendConnect(pair.a, 1, "SP0001", "pw", 0x30), 0);
  std::string dump, block;
  Sent(dump, block);
  ASSERT_EQ(dump.rfind("SP->SMG:\r\n\t", 0), 0u);
  std::string body = dump.substr(std::strlen("SP->SMG:\r\n\t"));
  size_t first = body.find("\r\n\t"), second = body.find("\r\n\t", first + 3);
  ASSERT_NE(second, std::string::npos);
  // The CONNECT is 12 header bytes plus 6 + 16 + 1 + 4 body bytes, 39 in all. At 16 bytes per line
  // that is 16, 16 and 7, each byte taking three characters.
  EXPECT_EQ(first, 48u);                     // 16 groups of "xx "
  EXPECT_EQ(second - first - 3, 48u);        // 16 more
  EXPECT_EQ(body.size() - second - 3, 21u);  // the last 7
  EXPECT_NE(block.find("\tSource_Addr:\t\t<SP0001>\r\n\tAuthenticationSource:\t<"), std::string::npos);
  size_t a = block.find("AuthenticationSource:\t<") + std::strlen("AuthenticationSource:\t<");
  // The 16-byte digest prints as 32 hexadecimal characters; 48 characters after "<" means each
  // pair is followed by a space.
  EXPECT_EQ(block.substr(a + 48, 3), ">\r\n");  // 16 hexadecimal pairs
  EXPECT_NE(block.find("\tVersion:\t\t<48>\r\n\tTimestamp:\t\t<"), std::string::npos);
}

TEST_F(Trace, SubmitContentAndDestinations) {
  char dest[3 * 32] = {};
  std::strcpy(dest, "13900001111");
  std::strcpy(dest + 32, "13900002222");
  std::strcpy(dest + 64, "13900003333");
  std::string dump, block;
  ASSERT_EQ(sender.SendSubmit(pair.a, 1, 0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 8, "SP0001", "01", "000010", "", "",
                              "1065", 3, dest, 0, 4, "\x4f\x60\x59\x7d", "LK"),
            0);
  Sent(dump, block);
  EXPECT_NE(block.find("\tDest_terminal_Id:\t<13900001111, 13900002222, 13900003333>\r\n"), std::string::npos);
  // With Msg_Fmt 8 the content traces as hex bytes; with Msg_Fmt 15, below, it traces as text.
  EXPECT_NE(block.find("\tMsg_Content:\t\t<4f 60 59 7d >\r\n"), std::string::npos);
  EXPECT_NE(block.find("\tRegistered_Deliverey:\t<1>\r\n"), std::string::npos);
  EXPECT_NE(block.find("\tLinkID:\t\t\t<LK>\r\n"), std::string::npos);

  ClearLogs();
  ASSERT_EQ(sender.SendSubmit(pair.a, 2, 0, 1, 1, 0, 0, "SVC", 1, "FEE", 1, 0, 0, 15, "SP0001", "01", "000010", "",
                              "", "1065", 1, dest, 1, 5, "hi%d!", ""),
            0);
  Sent(dump, block);
  EXPECT_NE(block.find("\tMsg_Content:\t\t<hi%d!>\r\n"), std::string::npos);  // "%" arrives unchanged
  size_t d = block.find("\tDest_terminal_Id:\t<") + std::strlen("\tDest_terminal_Id:\t<");
  std::string base64 = block.substr(d, block.find('>', d) - d);
  // In the second submit the destination and fee ids trace as Base64 of their whole 32-byte
  // fields: 32 bytes give ceil(32 / 3) × 4 = 44 characters.
  EXPECT_EQ(base64.size(), 44u);
  EXPECT_EQ(base64, Base64Encode(dest, 32));
  char fee[32] = "FEE";
  EXPECT_NE(block.find("\tFee_terminal_Id:\t<" + Base64Encode(fee, 32) + ">"), std::string::npos);
}

TEST_F(Trace, HundredDestinationsAndTheThousandByteDump) {
  auto pdu = MakePdu(CMPP_SUBMIT, 9, SubmitBody(100, "x"));
  // 163 fixed bytes with the header, 100 destinations of 32 bytes, and one content byte.
  ASSERT_EQ(pdu.size(), 163u + 3200 + 1);
  std::string dump = CCmpp::ConvertToHex("", pdu.data(), static_cast<int>(pdu.size()));
  size_t lines = 1;
  for (size_t p = 0; (p = dump.find("\r\n\t", p)) != std::string::npos; p += 3) ++lines;
  // The dump stops at 1000 of the 3364 bytes. At 16 bytes per line that is 62 full lines (992
  // bytes) and one line of 8. The length is 3 characters per byte plus the 3-character break
  // between lines.
  EXPECT_EQ(lines, 63u);  // 1000 bytes: 62 full lines and 8 bytes
  EXPECT_EQ(dump.size(), 1000u * 3 + 62 * 3);
  std::string block = BlockOf(pdu);
  EXPECT_NE(block.find("\tDestUsr_tl:\t\t<100>\r\n"), std::string::npos);
  EXPECT_NE(block.find("13900001000, 13900001001"), std::string::npos);
  EXPECT_NE(block.find("13900001098, 13900001099>\r\n"), std::string::npos);
}

TEST_F(Trace, DeliverMoAndStatusReportParts) {
  std::string mo = BlockOf(MakePdu(CMPP_DELIVER, 1, DeliverBody(0, 0, Bytes("50%d%s"))));
  // With Registered_Delivery 0 the content is written raw and unbracketed, and "%" directives pass
  // through unexpanded.
  EXPECT_NE(mo.find("\tRegistered_Deliverey:\t<0>\r\n\tMsg_Len:\t\t<6>\r\n\tMsgContent:\t\t50%d%s\r\n\tLinkID:\t\t\t<LINKID>\r\n"),
            std::string::npos);

  cmpp_status_report r{};
  r.Msg_Id = hton64(555);
  std::memcpy(r.Stat, "DELIVRD", 7);
  std::memcpy(r.Submit_time, "1214093005", 10);
  std::memcpy(r.Done_time, "1214093010", 10);
  std::strcpy(r.Dest_terminal_Id, "13900001111");
  r.SMSC_sequence = htonl(17);
  std::vector<unsigned char> content(sizeof r);
  std::memcpy(content.data(), &r, sizeof r);
  std::string report = BlockOf(MakePdu(CMPP_DELIVER, 2, DeliverBody(0, 1, content)));
  // Msg_Len 71 is the size of the status-report record copied in as content.
  EXPECT_NE(report.find("\tMsg_Len:\t\t<71>\r\n\tStatusReport:-->\r\n\tMsg_Id:\t\t\t<555>\r\n\tStat:\t\t\t<DELIVRD>\r\n"
                        "\tSubmit_time:\t\t<1214093005>\r\n\tDone_time:\t\t<1214093010>\r\n"
                        "\tDest_terminal_Id:\t<13900001111>\r\n\tSMSC_sequence:\t\t<17>\r\n\tLinkID:"),
            std::string::npos);

  std::string bad = BlockOf(MakePdu(CMPP_DELIVER, 3, DeliverBody(0, 2, Bytes("zz"))));
  // With Registered_Delivery 2 the block goes straight from Msg_Len to LinkID.
  EXPECT_NE(bad.find("\tMsg_Len:\t\t<2>\r\n\tLinkID:"), std::string::npos);  // no content part
}

TEST_F(Trace, SmallBlocksAndWrongCommands) {
  EXPECT_NE(BlockOf(MakePdu(CMPP_CANCEL_RESP, 1, {0, 0, 0, 1})).find("\tSuccess_Id:\t\t<1>\r\n"), std::string::npos);
  EXPECT_NE(BlockOf(MakePdu(CMPP_ACTIVE_TEST_RESP, 1, {0})).find("\tReserved:\t<0>\r\n"), std::string::npos);
  std::vector<unsigned char> q(51, 0);
  std::memcpy(q.data(), "20261214", 8);
  q[8] = 1;
  std::memcpy(q.data() + 9, "SVC", 3);
  q[22] = 5;  // MT_TLMsg
  EXPECT_NE(BlockOf(MakePdu(CMPP_QUERY_RESP, 1, q))
                .find("\tTime:\t\t<20261214>\r\n\tQuery_Type:\t<1>\r\n\tQuery_Code:\t<SVC>\r\n\tMT_TLMsg:\t<5>\r\n"),
            std::string::npos);
  // An unknown command gives a single line with its id in hex (0x77 prints as 77), not a block.
  EXPECT_EQ(BlockOf(MakePdu(0x77, 1, {})), "Command_Id Wrong: <77>.\n");
  auto pkg = std::make_unique<cmpp_pkg>();
  unsigned char few[4] = {0};
  // Four bytes are fewer than a 12-byte header, so composing fails with 1.
  EXPECT_EQ(sender.ComposeCmppPkg(pkg.get(), few, 4), 1);
  // A field a failed parse leaves untouched traces as zero.
  std::string shortCancel = BlockOf(MakePdu(CMPP_CANCEL, 1, {1, 2, 3}));
  // The body has 3 bytes, too few for the 8-byte Msg_Id, which stays zero.
  EXPECT_NE(shortCancel.find("\tMsg_Id:\t\t<0>\r\n"), std::string::npos);
}

TEST_F(Trace, LogHexWritesPrefixThenOneLine) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i);
  sender.LogHex("pre%s:", bytes, 20);
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "pre%s:");
  // Twenty bytes as "xx " give 60 characters, plus "\n", with no line breaks however long the
  // line.
  EXPECT_EQ(logs[1].size(), 61u);  // 20 groups and "\n", no line breaks inside
  // Offset 45 is the sixteenth group (byte 0x0f, 15 × 3), leaving five groups and the newline.
  EXPECT_EQ(logs[1].substr(45), "0f 10 11 12 13 \n");
  // A null buffer gives an empty string, even with a length and a prefix.
  EXPECT_EQ(CCmpp::ConvertToHex("x", nullptr, 4), "");
}

TEST_F(Trace, ReaderTracesWhatItReads) {
  TestCodec gateway{2, CaptureLog};
  ASSERT_TRUE(SendBytes(pair.a, MakePdu(CMPP_ACTIVE_TEST, 4, {})));
  auto rec = std::make_unique<cmpp_sptosmg>();
  unsigned decode = 0;
  ASSERT_EQ(gateway.RecvSpMsg(pair.b, rec.get(), decode), 0);
  auto logs = Logs();
  // Reading a CMPP_ACTIVE_TEST makes the reader answer it. It logs a dump and a block for the read
  // PDU, then a dump and a block for its CMPP_ACTIVE_TEST_RESP.
  ASSERT_EQ(logs.size(), 4u);  // the read PDU, then the answer
  EXPECT_EQ(logs[0].rfind("SP->SMG:\r\n\t", 0), 0u);
  EXPECT_EQ(logs[2].rfind("SP<->SMG:\r\n\t", 0), 0u);
  EXPECT_NE(logs[3].find("CMPP_ACTIVE_TEST_RESP(0x80000008)"), std::string::npos);
}
