// The codec over a real loopback link: what each sender puts on the wire,
// and RecvSmgMsg's checks, decode results and automatic answers, with the
// test playing the gateway byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PduRead.h"
#include "relay/cmpp/CCmpp.h"
#include "relay/cmpp/CmppEncoder.h"
#include "relay/cmpp/CmppReceiver.h"
#include "relay/cmpp/RelaySocket.h"
#include "relay/cmpp/tests/TestPeer.h"

namespace relay {
namespace {

using test::Bytes;

// The relay's end (socket, codec, lock, stop flag, log) and the gateway's end.
struct Link {
  // Connects the relay's end before accepting on the listener. The connect completes against the
  // listening socket's backlog, so both ends come up on this one thread. The receiver keeps
  // references to the codec, socket, lock and stop flag, and its log lines are appended to log
  // under logMutex.
  explicit Link(uint8_t version) : codec(version) {
    codec.SetSocketTimeout(10);
    EXPECT_EQ(relaySide.Create(SOCK_STREAM), 0);
    EXPECT_EQ(relaySide.Connect("127.0.0.1", listener.port), 0);
    EXPECT_EQ(listener.sock.Accept(&gateway), 0);
    receiver = std::make_unique<CmppReceiver>(codec, relaySide, lock, stopped, [this](const char* t) {
      std::lock_guard<std::mutex> g(logMutex);
      log.emplace_back(t);
    });
  }
  // Only the sockets are closed here; the members are then destroyed in reverse order of
  // declaration.
  ~Link() {
    relaySide.Close();
    gateway.Close();
  }
  // Each call decodes into a new, zeroed buffer, so any field the decode leaves alone reads as
  // zero; the Msg_Content tail check depends on this. The buffer stays in the Link so the test can
  // inspect it after the call.
  int Recv(int* decode) {
    buffer = std::make_unique<RecvBuffer>();
    std::memset(buffer.get(), 0, sizeof(RecvBuffer));
    return receiver->RecvSmgMsg(buffer.get(), decode);
  }
  // ASSERT_EQ here ends only Feed, not the calling test, though the failure is still recorded.
  void Feed(const Bytes& b) { ASSERT_EQ(test::SendBytes(gateway, b), 0); }
  // True when the gateway side has received nothing: the relay sends a
  // marker CMPP_ACTIVE_TEST, and it must be the next PDU the gateway reads.
  bool NothingAnswered() {
    // TCP keeps order on the link, so anything the relay wrote before this marker would be read
    // first and the check would fail. No case in this file uses the marker's sequence.
    if (codec.SendActiveTest(relaySide, 0x7E7E7E7E) != 0) return false;
    test::PeerPdu p = test::ReadPdu(gateway);
    return p.result == 0 && p.command == CMPP_ACTIVE_TEST && p.seq == 0x7E7E7E7Eu;
  }

  test::Listener listener;
  RelaySocket relaySide;
  TCPSocket gateway;
  CCmpp codec;
  // Shared with the receiver. Setting stopped to 1 makes a read failure go unlogged, as the third
  // block of ReadFailuresAndTheirLogLines shows.
  MyCriticalSection lock;
  std::atomic<int32_t> stopped{0};
  std::mutex logMutex;
  std::vector<std::string> log;
  // Declared after everything it refers to, so it is destroyed before any of them.
  std::unique_ptr<CmppReceiver> receiver;
  std::unique_ptr<RecvBuffer> buffer;
};

// Expected whole-PDU lengths per version. The deliver answer is 3 bytes longer on 3.0 because its
// result is a 4-byte field there and a single byte on 2.0 (see the result check in
// DecodesAndAnswers).
TEST(CmppSend, EveryRequestAndAnswerHasItsLength) {
  struct Case {
    const char* name;
    uint32_t command;
    size_t len30, len20;
  } cases[] = {
      {"connect", CMPP_CONNECT, 39, 39},
      {"terminate", CMPP_TERMINATE, 12, 12},
      {"terminate resp", CMPP_TERMINATE_RESP, 12, 12},
      {"active test", CMPP_ACTIVE_TEST, 12, 12},
      {"active test resp", CMPP_ACTIVE_TEST_RESP, 13, 13},
      {"deliver resp", CMPP_DELIVER_RESP, 24, 21},
      {"submit n=1 L=10", CMPP_SUBMIT, 205, 169},
  };
  // Both versions use the one case table. Each PDU is read off the gateway before the next is
  // sent, so every read pairs with its own send.
  for (uint8_t version : {uint8_t{0x30}, uint8_t{0x20}}) {
    Link link(version);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == 0x30 ? " 3.0" : " 2.0"));
      // rec carries one destination and 10 content bytes, which is the "submit n=1 L=10" row. r
      // starts at -2, so a command the switch misses fails the ASSERT.
      const uint8_t id[8] = {0};
      SubmitRecord rec{};
      rec.DestUsr_tl = 1;
      rec.Msg_Length = 10;
      int r = -2;
      switch (c.command) {
        // The connect passes 0x30 as its version argument on both links, and its length is 39
        // either way.
        case CMPP_CONNECT: r = link.codec.SendConnect(link.relaySide, 41, 0x30, "901234", "pw"); break;
        case CMPP_TERMINATE: r = link.codec.SendTerminate(link.relaySide, 41); break;
        case CMPP_TERMINATE_RESP: r = link.codec.SendTerminateResp(link.relaySide, 41); break;
        case CMPP_ACTIVE_TEST: r = link.codec.SendActiveTest(link.relaySide, 41); break;
        case CMPP_ACTIVE_TEST_RESP: r = link.codec.SendActiveTestResp(link.relaySide, 41); break;
        case CMPP_DELIVER_RESP: r = link.codec.SendDeliverResp(link.relaySide, 41, id, 0); break;
        case CMPP_SUBMIT: r = link.codec.SendSubmit(link.relaySide, 41, rec); break;
      }
      ASSERT_EQ(r, 0);
      test::PeerPdu p = test::ReadPdu(link.gateway);
      ASSERT_EQ(p.result, 0);
      // Both the header's Total_Length and the number of bytes actually read must match the table.
      EXPECT_EQ(p.total, version == 0x30 ? c.len30 : c.len20);
      EXPECT_EQ(p.bytes.size(), p.total);
      EXPECT_EQ(p.command, c.command);
      EXPECT_EQ(p.seq, 41u);
      // The byte after the 12-byte header of the active test answer must be zero.
      if (c.command == CMPP_ACTIVE_TEST_RESP) {
        EXPECT_EQ(p.bytes[12], 0);
      }
    }
  }
}

// Forty destinations make the submit too large. SendSubmit returns kErrPduTooLarge and logs one
// line naming SubmitID 12, and NothingAnswered shows that none of its bytes reached the gateway
// ahead of the marker.
TEST(CmppSend, OversizedSubmitIsRefusedAndLogged) {
  Link link(0x30);
  std::vector<std::string> lines;
  link.codec.SetCodecLog([&](const char* t) { lines.emplace_back(t); });
  SubmitRecord rec{};
  rec.DestUsr_tl = 40;
  rec.SubmitID = 12;
  EXPECT_EQ(link.codec.SendSubmit(link.relaySide, 1, rec), kErrPduTooLarge);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SUBMITID=12"), std::string::npos);
  EXPECT_TRUE(link.NothingAnswered());
}

struct DeliverCase {
  const char* name;
  uint8_t version;
  uint8_t registered;
  size_t contentLength;
  int lengthByte;   // -1: the content's length
  int extraBytes;   // bytes appended past the PDU's proper end
  // Covers the whole PDU, header included. It is checked against the built PDU before any decode,
  // so a wrong layout in the builder shows up first.
  size_t expectedTotal;
  // Also the result the deliver answer must carry back.
  int expectedDecode;
};

class CmppRecvDeliver : public ::testing::TestWithParam<DeliverCase> {};

TEST_P(CmppRecvDeliver, DecodesAndAnswers) {
  const DeliverCase& c = GetParam();
  // Any version above 0x20 takes the 3.0 layout. v33mo at 0x21 has 5 content bytes and a total of
  // 114, which is the same 109 fixed bytes as mo140's 249 - 140. On 2.0 the fixed part is 85, as
  // mo20's 105 - 20 shows.
  const bool v30 = c.version > 0x20;
  Link link(c.version);
  const Bytes msgId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Bytes content;
  // A real status report is built only when registered is 1 and the length is that version's
  // report size: 71 on 3.0, 60 on 2.0. Every other case, report60on30 and report70 included, gets
  // counting bytes of the given length.
  if (c.registered == 1 && c.contentLength == (v30 ? 71u : 60u)) {
    content = test::ReportContent(v30, {9, 8, 7, 6, 5, 4, 3, 2}, "DELIVRD", "13800138000", 0x01020304);
  } else {
    for (size_t i = 0; i < c.contentLength; ++i) content.push_back(static_cast<uint8_t>(i + 1));
  }
  Bytes body = test::DeliverBody(v30, msgId, c.registered, content, c.lengthByte);
  // Bytes past the proper end are counted in Total_Length. oneTooLong is 109 + 10 + 1 = 120 and
  // decodes as 4.
  body.insert(body.end(), static_cast<size_t>(c.extraBytes), 0xAB);
  Bytes pdu = test::Pdu(CMPP_DELIVER, 0x5151, body);
  EXPECT_EQ(pdu.size(), c.expectedTotal);
  link.Feed(pdu);

  int decode = -1;
  // Recv returns 0 for every case here, refused bodies included. The refusal shows only in decode
  // and in the answer.
  EXPECT_EQ(link.Recv(&decode), 0);
  EXPECT_EQ(decode, c.expectedDecode);
  EXPECT_EQ(uint32_t{link.buffer->header.Command_Id}, CMPP_DELIVER);
  EXPECT_EQ(uint32_t{link.buffer->header.Total_Length}, c.expectedTotal);

  // Every deliver is answered with its own sequence, whatever the decode result.
  test::PeerPdu answer = test::ReadPdu(link.gateway);
  ASSERT_EQ(answer.result, 0);
  EXPECT_EQ(answer.command, CMPP_DELIVER_RESP);
  EXPECT_EQ(answer.seq, 0x5151u);
  ASSERT_EQ(answer.total, v30 ? 24u : 21u);
  // Echoed also when the body is refused: its first 8 bytes name the message.
  EXPECT_EQ(Bytes(answer.bytes.begin() + 12, answer.bytes.begin() + 20), msgId);
  // The answer's result is the decode result: a 4-byte field at offset 20 on 3.0 and a single byte
  // on 2.0.
  EXPECT_EQ(v30 ? test::Get32(&answer.bytes[20]) : answer.bytes[20], static_cast<uint32_t>(c.expectedDecode));

  const DeliverRecord& d = link.buffer->body.deliver;
  if (c.expectedDecode == 0 && c.registered == 0) {
    EXPECT_EQ(std::memcmp(d.Msg_Id, msgId.data(), 8), 0);
    EXPECT_STREQ(d.Dest_Id, "10658000");
    EXPECT_STREQ(d.Service_Id, "SVC01");
    EXPECT_STREQ(d.Src_terminal_Id, "13900001111");
    EXPECT_EQ(d.Msg_Fmt, 15);
    EXPECT_EQ(uint32_t{d.Msg_Length}, c.contentLength);
    // At most 160 content bytes are kept. mo200 reports Msg_Length 200, but its buffer holds only
    // the first 160, and every byte from the kept length up to 256 must be zero.
    const size_t kept = c.contentLength < 160 ? c.contentLength : 160;
    EXPECT_EQ(std::memcmp(d.Msg_Content, content.data(), kept), 0);
    for (size_t i = kept; i < 256; ++i) ASSERT_EQ(d.Msg_Content[i], 0) << i;
    // LinkID exists only in the 3.0 layout, so 2.0 leaves it empty while 0x21 fills it like 3.0.
    EXPECT_STREQ(d.LinkID, v30 ? "LINK-0123456789-ABCD" : "");
    EXPECT_EQ(std::strlen(d.RecvTime), 19u);
  }
  if (c.expectedDecode == 0 && c.registered == 1) {
    // A report's fields are read out of the content rather than the deliver header. Its Msg_Id is
    // therefore the 9..2 id given to ReportContent, not msgId.
    const StatusReportRecord& r = d.Report();
    const uint8_t reported[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    EXPECT_EQ(std::memcmp(r.Msg_Id, reported, 8), 0);
    EXPECT_STREQ(r.Stat, "DELIVRD");
    EXPECT_STREQ(r.Submit_time, "1214093005");
    EXPECT_STREQ(r.Done_time, "1214093107");
    EXPECT_STREQ(r.Dest_terminal_Id, "13800138000");
    EXPECT_EQ(uint32_t{r.SMSC_sequence}, 0x01020304u);
  }
}

// Each instance is named by its name field, so a failure reads as, for example,
// Cases/CmppRecvDeliver.DecodesAndAnswers/report60on30.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmppRecvDeliver,
    ::testing::Values(DeliverCase{"mo140", 0x30, 0, 140, -1, 0, 249, 0},
                      DeliverCase{"mo200", 0x30, 0, 200, -1, 0, 309, 0},
                      DeliverCase{"mo20", 0x20, 0, 20, -1, 0, 105, 0},
                      DeliverCase{"v33mo", 0x21, 0, 5, -1, 0, 114, 0},
                      DeliverCase{"oneTooLong", 0x30, 0, 10, -1, 1, 120, 4},
                      DeliverCase{"oneTooLong20", 0x20, 0, 10, -1, 1, 96, 4},
                      DeliverCase{"report30", 0x30, 1, 71, -1, 0, 180, 0},
                      DeliverCase{"report20", 0x20, 1, 60, -1, 0, 145, 0},
                      DeliverCase{"report60on30", 0x30, 1, 60, -1, 0, 169, 4},
                      DeliverCase{"report70", 0x30, 1, 70, -1, 0, 179, 4},
                      DeliverCase{"registered2", 0x30, 2, 10, -1, 0, 119, 7},
                      DeliverCase{"lengthByteLies", 0x30, 0, 10, 200, 0, 119, 4}),
    [](const ::testing::TestParamInfo<DeliverCase>& i) { return std::string(i.param.name); });

// A 20-byte body is far below the 97 fixed body bytes of a 3.0 deliver (109 minus the 12-byte
// header), so decode is a length error. The PDU is still answered, and its first 8 bytes still
// serve as the Msg_Id.
TEST(CmppRecv, ShortDeliverBodyIsALengthErrorWithoutReadingPastIt) {
  Link link(0x30);
  link.Feed(test::Pdu(CMPP_DELIVER, 3, Bytes(20, 0x01)));
  int decode = -1;
  EXPECT_EQ(link.Recv(&decode), 0);
  EXPECT_EQ(decode, kDecodeBadLength);
  test::PeerPdu answer = test::ReadPdu(link.gateway);
  EXPECT_EQ(answer.command, CMPP_DELIVER_RESP);
  EXPECT_EQ(Bytes(answer.bytes.begin() + 12, answer.bytes.begin() + 20), Bytes(8, 0x01)) << "the body's Msg_Id";
  EXPECT_EQ(test::Get32(&answer.bytes[20]), 4u);
  // A body too short to hold a Msg_Id is answered with 0.
  link.Feed(test::Pdu(CMPP_DELIVER, 4, Bytes(5, 0x01)));
  EXPECT_EQ(link.Recv(&decode), 0);
  answer = test::ReadPdu(link.gateway);
  EXPECT_EQ(Bytes(answer.bytes.begin() + 12, answer.bytes.begin() + 20), Bytes(8, 0));
}

TEST(CmppRecv, ActiveTestAndTerminateAreAnsweredWithTheirSequence) {
  Link link(0x30);
  link.Feed(test::Pdu(CMPP_ACTIVE_TEST, 0xABCDEF01, {}));
  int decode = -1;
  EXPECT_EQ(link.Recv(&decode), 0);
  EXPECT_EQ(decode, 0);
  test::PeerPdu p = test::ReadPdu(link.gateway);
  EXPECT_EQ(p.command, CMPP_ACTIVE_TEST_RESP);
  EXPECT_EQ(p.total, 13u);
  EXPECT_EQ(p.seq, 0xABCDEF01u);

  // A 13-byte CMPP_TERMINATE: still answered, decode result 4.
  link.Feed(test::Pdu(CMPP_TERMINATE, 77, {0}));
  EXPECT_EQ(link.Recv(&decode), 0);
  EXPECT_EQ(decode, kDecodeBadLength);
  p = test::ReadPdu(link.gateway);
  EXPECT_EQ(p.command, CMPP_TERMINATE_RESP);
  EXPECT_EQ(p.total, 12u);
  EXPECT_EQ(p.seq, 77u);
}

TEST(CmppRecv, UnknownCommandsAndResponsesAreNotAnswered) {
  Link link(0x30);
  struct C {
    uint32_t command;
    size_t body;
    int decode;
  } cases[] = {{CMPP_QUERY_RESP, 51, 2}, {CMPP_CANCEL, 8, 2}, {0x12345678, 0, 2},
               {CMPP_ACTIVE_TEST_RESP, 1, 0}, {CMPP_TERMINATE_RESP, 0, 0}, {CMPP_ACTIVE_TEST_RESP, 0, 4}};
  for (const C& c : cases) {
    link.Feed(test::Pdu(c.command, 5, Bytes(c.body, 0)));
    int decode = -1;
    EXPECT_EQ(link.Recv(&decode), 0);
    EXPECT_EQ(decode, c.decode) << std::hex << c.command;
  }
  // One marker check covers all six cases: if any of them had been answered, that answer would
  // arrive ahead of the marker.
  EXPECT_TRUE(link.NothingAnswered());
}

TEST(CmppRecv, ConnectAndSubmitResponsesByVersion) {
  const Bytes msgId = {0, 0, 0, 0, 0, 0, 0, 0x2A};
  for (uint8_t version : {uint8_t{0x30}, uint8_t{0x20}}) {
    const bool v30 = version == 0x30;
    Link link(version);
    int decode = -1;
    link.Feed(test::Pdu(CMPP_CONNECT_RESP, 1, test::ConnectRespBody(v30, 3)));
    EXPECT_EQ(link.Recv(&decode), 0);
    EXPECT_EQ(decode, 0);
    // A connect answer is 33 bytes on 3.0 and 30 on 2.0. Feeding each link the other version's
    // body is the length-error case that follows.
    EXPECT_EQ(uint32_t{link.buffer->header.Total_Length}, v30 ? 33u : 30u);
    EXPECT_EQ(uint32_t{link.buffer->body.connectResp.Status}, 3u);
    EXPECT_EQ(link.buffer->body.connectResp.AuthenticationISMG[15], 0xAF);
    EXPECT_EQ(link.buffer->body.connectResp.Version, v30 ? 0x30 : 0x20);

    // The other version's length is a length error.
    link.Feed(test::Pdu(CMPP_CONNECT_RESP, 1, test::ConnectRespBody(!v30, 0)));
    EXPECT_EQ(link.Recv(&decode), 0);
    EXPECT_EQ(decode, kDecodeBadLength);

    link.Feed(test::Pdu(CMPP_SUBMIT_RESP, 0x99, test::SubmitRespBody(v30, msgId, 0xF1)));
    EXPECT_EQ(link.Recv(&decode), 0);
    EXPECT_EQ(decode, 0);
    EXPECT_EQ(uint32_t{link.buffer->header.Total_Length}, v30 ? 24u : 21u);
    const SubmitAnswer& a = link.buffer->body.submitResp;
    EXPECT_EQ(std::memcmp(a.Msg_Id, msgId.data(), 8), 0);
    EXPECT_EQ(uint32_t{a.Result}, 0xF1u);
    // Sequence_Id is taken from the header, not the body: 0x99 is the sequence given to test::Pdu.
    EXPECT_EQ(uint32_t{a.Sequence_Id}, 0x99u);

    link.Feed(test::Pdu(CMPP_SUBMIT_RESP, 0x99, test::SubmitRespBody(!v30, msgId, 0)));
    EXPECT_EQ(link.Recv(&decode), 0);
    EXPECT_EQ(decode, kDecodeBadLength);
    // Responses are never answered, not even those refused for their length.
    EXPECT_TRUE(link.NothingAnswered());
  }
}

TEST(CmppRecv, TotalLengthOutOfRangeIsABrokenLink) {
  // Totals below the 12-byte header or above 12 + 4096 = 4108 are refused. 11 and 4109 are the
  // nearest on each side, and 0xFFFFFFFF is the largest possible value.
  for (uint32_t total : {0u, 8u, 11u, 4109u, 5000u, 0xFFFFFFFFu}) {
    Link link(0x30);
    // The header claims total while 40 body bytes follow. The refusal comes from the header alone,
    // and decode is set to 0, not left at -1.
    link.Feed(test::Pdu(CMPP_DELIVER, 1, Bytes(40, 0), total));
    int decode = -1;
    EXPECT_EQ(link.Recv(&decode), kErrBadTotalLength) << total;
    EXPECT_EQ(decode, 0);
    ASSERT_EQ(link.log.size(), 1u);
    // The line names the relay socket's handle as an unsigned number.
    EXPECT_EQ(link.log[0], "ERROR|RECVHEAD|TCPSOCKET|SOCKET=" +
                               std::to_string(static_cast<unsigned int>(link.relaySide)) + "|ERROR=10040;");
    // The 40 bytes that follow are not taken as a deliver, because no answer precedes the marker.
    EXPECT_TRUE(link.NothingAnswered());
  }
  // The largest body a receiver holds is still read.
  Link link(0x30);
  // A total of 4108, the largest accepted, with a command the receiver does not decode. The body
  // is read in full and Recv returns 0.
  link.Feed(test::Pdu(0x00000099, 1, Bytes(4096, 0x5A)));
  int decode = -1;
  EXPECT_EQ(link.Recv(&decode), 0);
  EXPECT_EQ(decode, kDecodeUnknownCommand);
}

TEST(CmppRecv, ReadFailuresAndTheirLogLines) {
  {
    Link link(0x30);
    link.codec.SetSocketTimeout(1);
    int decode = -1;
    EXPECT_EQ(link.Recv(&decode), kResultTimeout);  // silence: no line
    EXPECT_TRUE(link.log.empty());
  }
  {
    Link link(0x30);
    const std::string sock = std::to_string(static_cast<unsigned int>(link.relaySide));
    // The header says 60 bytes but no body follows. The 48 missing body bytes never come, and the
    // close ends the read.
    link.Feed(test::Pdu(CMPP_DELIVER, 1, {}, 60));  // header only, then the peer closes
    link.gateway.Close();
    int decode = -1;
    EXPECT_EQ(link.Recv(&decode), kResultPeerClosed);  // a cut body breaks the link
    ASSERT_EQ(link.log.size(), 1u);
    EXPECT_EQ(link.log[0], "ERROR|RECVBODY|SOCKET=" + sock + "|ERROR=-1;");
  }
  {
    Link link(0x30);
    link.stopped = 1;
    link.gateway.Close();
    int decode = -1;
    EXPECT_EQ(link.Recv(&decode), kResultPeerClosed);
    EXPECT_TRUE(link.log.empty());  // nothing is logged while stopping
  }
}

// A gateway that stalls or drips inside a PDU: once a PDU has begun it must
// arrive whole within one time-out, else the link is broken (10060) and
// nothing after the cut is ever read as a header. The stalled MO carries a
// whole fake CMPP_DELIVER in its text, which must never be decoded.
TEST(CmppRecv, PduCutShortBreaksTheLink) {
  // fake is a complete 3.0 deliver of 109 + 10 = 119 bytes. It is copied into the MO's text from
  // offset 10, so it ends at text offset 129, inside the 140.
  const Bytes fake = test::Pdu(CMPP_DELIVER, 0x666, test::DeliverBody(true, Bytes(8, 0x66), 0, Bytes(10, 'F')));
  Bytes moText(140, 'm');
  std::copy(fake.begin(), fake.end(), moText.begin() + 10);
  const Bytes mo = test::Pdu(CMPP_DELIVER, 0x777, test::DeliverBody(true, Bytes(8, 0x77), 0, moText));
  const size_t fakeAt = 12 + 77 + 10;  // header, the fields before the content, 10 text bytes
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // the PDU goes out in pieces ending at these offsets
    int pauseMs;               // between pieces
    int expected;
    const char* logStage;      // "RECVHEAD|TCPSOCKET" or "RECVBODY"; null: no line
  } cases[] = {
      {"stall right before the fake PDU", {fakeAt}, 1600, PduRead::kCutShort, "RECVBODY"},
      {"stall inside the header", {5}, 1600, PduRead::kCutShort, "RECVHEAD|TCPSOCKET"},
      {"drip: each piece in time, the whole late", {20, 60, 100, 140, 180}, 350, PduRead::kCutShort, "RECVBODY"},
      {"slow but whole in time", {30, 120}, 200, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(0x30);
    // With the time-out at 1, a 1600 ms stall breaks the read. The drip's five 350 ms pauses keep
    // each piece in time but add up to 1750 ms, so that case breaks too. Two 200 ms pauses, 400 ms
    // in all, let the MO through whole.
    link.codec.SetSocketTimeout(1);
    std::thread gateway([&] {
      size_t from = 0;
      std::vector<size_t> cuts = c.cuts;
      // The MO's own end is added as the final cut, so the pieces cover the whole PDU and no pause
      // follows the last one.
      cuts.push_back(mo.size());
      for (size_t to : cuts) {
        test::SendBytes(link.gateway, Bytes(mo.begin() + static_cast<long>(from), mo.begin() + static_cast<long>(to)));
        from = to;
        if (to != mo.size()) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      }
    });
    int decode = -1;
    // Recv reads on this thread while the gateway thread writes. The join comes before any check,
    // so every piece has been sent and the thread is done before link goes out of scope.
    const int r = link.Recv(&decode);
    gateway.join();
    EXPECT_EQ(r, c.expected);
    if (c.logStage == nullptr) {
      // The slow case decodes the outer MO, with 140 text bytes and sequence 0x777, so the fake
      // inside was read only as text.
      const uint32_t length = link.buffer->body.deliver.Msg_Length, seq = link.buffer->header.Sequence_Id;
      EXPECT_EQ(length, 140u);
      EXPECT_EQ(seq, 0x777u);
      EXPECT_TRUE(link.log.empty());
      continue;
    }
    ASSERT_EQ(link.log.size(), 1u);
    // Both stages log the same ERROR=10060; only the stage shows whether the cut fell in the
    // header or in the body.
    EXPECT_EQ(link.log[0], std::string("ERROR|") + c.logStage + "|SOCKET=" +
                               std::to_string(static_cast<unsigned int>(link.relaySide)) + "|ERROR=10060;");
    EXPECT_TRUE(link.NothingAnswered());  // the cut MO is not acknowledged
  }
}

// Close leaves the handle at 0, and a second Close on the cleared handle returns 0. The gateway's
// read then reports kResultPeerClosed.
TEST(RelaySocketTest, CloseShutsDownBothWaysAndClearsTheHandle) {
  Link link(0x30);
  link.relaySide.Close();
  EXPECT_EQ(static_cast<unsigned int>(link.relaySide), 0u);
  EXPECT_EQ(link.relaySide.Close(), 0);  // again: nothing
  char c;
  EXPECT_EQ(link.gateway.Receive(&c, 1, 5), kResultPeerClosed);
}

}  // namespace
}  // namespace relay
