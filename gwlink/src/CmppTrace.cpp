// The protocol trace: a hexadecimal dump of every PDU sent or read, then a
// block that names its header and every field. Texts reach the log callback
// as the argument of "%s", so a "%" in message content arrives unchanged.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "CmppDecode.h"
#include "Wire.h"
#include "gwlink/Cmpp.h"
#include "gwlink/Helpers.h"

namespace gwlink {

using namespace detail;

namespace {

// Bytes shown per hex dump: ConvertToHex stops after this many, and TracePdu clamps the length to
// it before narrowing it to int.
constexpr int kDumpLimit = 1000;
// The row of stars that, with a slash, opens and closes each block TracePkg writes.
const std::string kStars(94, '*');

// Formats like printf into a std::string; the attribute lets the compiler check each call's
// arguments against its format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures: with a null buffer and size 0 it returns the length needed
  // without the terminator. It consumes a copy, since a va_list once read cannot be read again.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // A zero or negative count (an empty result or an encoding error) leaves the string empty.
  // Otherwise one extra byte holds vsnprintf's terminator and is cut off again, so for "Id %u"
  // with 7, n is 4, the string is sized 5 and then 4.
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// Maps a Command_Id to its trace label; any other id gives null, which TracePkg reports as a wrong
// Command_Id.
const char* CommandName(uint32_t id) {
  switch (id) {
    case CMPP_CONNECT: return "CMPP_CONNECT(0x00000001)";
    case CMPP_TERMINATE: return "CMPP_TERMINATE(0x00000002)";
    case CMPP_SUBMIT: return "CMPP_SUBMIT(0x00000004)";
    case CMPP_DELIVER: return "CMPP_DELIVER(0x00000005)";
    case CMPP_QUERY: return "CMPP_QUERY(0x00000006)";
    case CMPP_CANCEL: return "CMPP_CANCEL(0x00000007)";
    case CMPP_ACTIVE_TEST: return "CMPP_ACTIVE_TEST(0x00000008)";
    case CMPP_CONNECT_RESP: return "CMPP_CONNECT_RESP(0x80000001)";
    case CMPP_TERMINATE_RESP: return "CMPP_TERMINATE_RESP(0x80000002)";
    case CMPP_SUBMIT_RESP: return "CMPP_SUBMIT_RESP(0x80000004)";
    case CMPP_DELIVER_RESP: return "CMPP_DELIVER_RESP(0x80000005)";
    case CMPP_QUERY_RESP: return "CMPP_QUERY_RESP(0x80000006)";
    case CMPP_CANCEL_RESP: return "CMPP_CANCEL_RESP(0x80000007)";
    case CMPP_ACTIVE_TEST_RESP: return "CMPP_ACTIVE_TEST_RESP(0x80000008)";
    default: return nullptr;
  }
}

// The unsigned decimal of a Msg_Id's value (its 8 wire bytes read in network order).
std::string MsgIdText(uint64_t wire) { return std::to_string(hton64(wire)); }

// Reads a fixed-width char array as text: N bounds the copy, so a field filled to its width with
// no zero byte still ends at the array's end, and a zero byte ends it early.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return GetSubStr(field, static_cast<int>(N));
}

// Content as text for Msg_Fmt 0 and 15, else as hexadecimal pairs.
std::string ContentText(unsigned char fmt, const unsigned char* content, unsigned length) {
  // Text formats go through GetSubStr and so stop at the first zero byte; any other format is
  // dumped in rows of 16 byte pairs, capped at kDumpLimit bytes.
  if (fmt == 0 || fmt == 15) return GetSubStr(content, static_cast<int>(length));
  return CCmpp::ConvertToHex("", content, static_cast<int>(length));
}

std::string SubmitPart(const cmpp_submit& s) {
  // A Fee_terminal_type of 1 shows all 32 bytes of the field as Base64 rather than as text up to
  // its first zero.
  std::string fee = s.Fee_terminal_type == 1 ? Base64Encode(s.Fee_terminal_Id, 32) : Field(s.Fee_terminal_Id);
  std::string dest;
  // At most 100 destinations are listed, whatever DestUsr_tl says, joined with ", ".
  unsigned n = std::min<unsigned>(s.DestUsr_tl, 100);
  if (s.Dest_terminal_type == 1) {
    // Type 1 shows only the first destination, as Base64 of its 32 bytes, while DestUsr_tl is
    // still printed as received.
    dest = Base64Encode(s.Dest_terminal_Id[0], 32);
  } else {
    for (unsigned i = 0; i < n; ++i) {
      if (i) dest += ", ";
      dest += Field(s.Dest_terminal_Id[i]);
    }
  }
  // The content shown never reaches past the Msg_Content array, even when Msg_Length claims more.
  unsigned length = std::min<unsigned>(s.Msg_Length, sizeof s.Msg_Content);
  return Format(
      "\tMsg_Id:\t\t\t<%s>\r\n\tPk_total:\t\t<%d>\r\n\tPk_number:\t\t<%d>\r\n\tRegistered_Deliverey:\t<%d>\r\n"
      "\tMsg_Level:\t\t<%d>\r\n\tService_Id:\t\t<%s>\r\n\tFee_UserType:\t\t<%d>\r\n\tFee_terminal_Id:\t<%s>\r\n"
      "\tFee_terminal_type:\t<%d>\r\n\tTP_pid:\t\t\t<%d>\r\n\tTP_udhi:\t\t<%d>\r\n\tMsg_Fmt:\t\t<%d>\r\n"
      "\tMsg_Src:\t\t<%s>\r\n\tFeeType:\t\t<%s>\r\n\tFeeCode:\t\t<%s>\r\n\tValid_Time:\t\t<%s>\r\n"
      "\tAt_Time:\t\t<%s>\r\n\tSrc_Id:\t\t\t<%s>\r\n\tDestUsr_tl:\t\t<%d>\r\n\tDest_terminal_Id:\t<%s>\r\n"
      "\tDest_terminal_type:\t<%d>\r\n\tMsg_Length:\t\t<%d>\r\n\tMsg_Content:\t\t<%s>\r\n\tLinkID:\t\t\t<%s>\r\n",
      MsgIdText(s.Msg_Id).c_str(), s.Pk_total, s.Pk_number, s.Registered_Delivery, s.Msg_Level,
      Field(s.Service_Id).c_str(), s.Fee_UserType, fee.c_str(), s.Fee_terminal_type, s.TP_pid, s.TP_udhi,
      s.Msg_Fmt, Field(s.Msg_Src).c_str(), Field(s.FeeType).c_str(), Field(s.FeeCode).c_str(),
      Field(s.Valid_Time).c_str(), Field(s.At_Time).c_str(), Field(s.Src_Id).c_str(), s.DestUsr_tl,
      dest.c_str(), s.Dest_terminal_type, s.Msg_Length, ContentText(s.Msg_Fmt, s.Msg_Content, length).c_str(),
      Field(s.LinkID).c_str());
}

// Renders a deliver's fields; its content part depends on Registered_Delivery and is spliced in by
// the final "%s" ahead of LinkID.
std::string DeliverPart(const cmpp_deliver& d) {
  std::string content;
  // 0 shows the message content, 1 the status report it carries; any other value leaves the part
  // empty, so the block goes straight from Msg_Len to LinkID.
  if (d.Registered_Delivery == 0) {
    content = Format("\tMsgContent:\t\t%s\r\n", ContentText(d.Msg_Fmt, d.Msg_Content, d.Msg_Length).c_str());
  } else if (d.Registered_Delivery == 1) {
    const cmpp_status_report& r = d.Status_Report;
    content = Format(
        "\tStatusReport:-->\r\n\tMsg_Id:\t\t\t<%s>\r\n\tStat:\t\t\t<%s>\r\n\tSubmit_time:\t\t<%s>\r\n"
        "\tDone_time:\t\t<%s>\r\n\tDest_terminal_Id:\t<%s>\r\n\tSMSC_sequence:\t\t<%d>\r\n",
        MsgIdText(r.Msg_Id).c_str(), Field(r.Stat).c_str(), Field(r.Submit_time).c_str(),
        Field(r.Done_time).c_str(), Field(r.Dest_terminal_Id).c_str(), static_cast<int>(r.SMSC_sequence));
  }
  return Format(
      "\tMsg_Id:\t\t\t<%s>\r\n\tDest_Id:\t\t<%s>\r\n\tService_Id:\t\t<%s>\r\n\tTP_pid:\t\t\t<%d>\r\n"
      "\tTP_udhi:\t\t<%d>\r\n\tMsg_Fmt:\t\t<%d>\r\n\tSrc_terminal_Id:\t<%s>\r\n\tSrc_terminal_type:\t<%d>\r\n"
      "\tRegistered_Deliverey:\t<%d>\r\n\tMsg_Len:\t\t<%d>\r\n%s\tLinkID:\t\t\t<%s>\r\n",
      MsgIdText(d.Msg_Id).c_str(), Field(d.Dest_Id).c_str(), Field(d.Service_Id).c_str(), d.TP_pid, d.TP_udhi,
      d.Msg_Fmt, Field(d.Src_terminal_Id).c_str(), d.Src_terminal_type, d.Registered_Delivery, d.Msg_Length,
      content.c_str(), Field(d.LinkID).c_str());
}

}  // namespace

// Does nothing without a log callback, so every trace path built on it is silent then.
void CCmpp::LogText(const std::string& text) {
  if (m_pfnLog) m_pfnLog("%s", text.c_str());
}

// Builds a hex dump after prefix: two lowercase digits and a space per byte, at most kDumpLimit
// bytes, with "\r\n\t" after every 16th byte except the last. For 20 bytes that is 16 pairs, a
// break, then 4 pairs. Null data or a negative length prints a notice to stdout and returns an
// empty string.
std::string CCmpp::ConvertToHex(const std::string& prefix, const void* data, int length) {
  if (data == nullptr || length < 0) {
    std::fputs("输入参数无效(LogHex)\n", stdout);
    return std::string();
  }
  try {
    const auto* p = static_cast<const unsigned char*>(data);
    int n = std::min(length, kDumpLimit);
    std::string out = prefix;
    // Room for three characters per byte plus three per row break.
    out.reserve(prefix.size() + static_cast<size_t>(n) * 3 + static_cast<size_t>(n / 16) * 3);
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
      out += kDigits[p[i] >> 4];
      out += kDigits[p[i] & 0xF];
      out += ' ';
      if ((i + 1) % 16 == 0 && i + 1 < n) out += "\r\n\t";
    }
    return out;
  } catch (...) {
    std::fputs("LogHex失败.\n", stdout);
    return std::string();
  }
}

// Writes prefix and then all bytes as one line of pairs ending in "\n", through the log callback
// if set and otherwise to stdout; unlike ConvertToHex it makes no row breaks.
void CCmpp::LogHex(const std::string& prefix, const void* data, int length) {
  auto emit = [&](const std::string& text) {
    if (m_pfnLog) {
      LogText(text);
    } else {
      std::fputs(text.c_str(), stdout);
    }
  };
  if (data == nullptr || length < 0) {
    emit("输入参数无效(LogHex)\n");
    return;
  }
  try {
    emit(prefix);
    const auto* p = static_cast<const unsigned char*>(data);
    int n = std::min(length, kDumpLimit);
    std::string line;
    line.reserve(static_cast<size_t>(n) * 3 + 1);
    char group[4];
    for (int i = 0; i < n; ++i) {
      // group holds "xx " and its terminator: exactly 4 bytes.
      std::snprintf(group, sizeof group, "%02x ", p[i]);
      line += group;
    }
    line += "\n";
    emit(line);
  } catch (...) {
    emit("LogHex失败.\n");
  }
}

// Fills pkg from the PDU for tracing. It returns 0 at once when no log callback is set, 1 for null
// arguments or a PDU shorter than the header, 2 for an unknown Command_Id, and otherwise the
// decoder's result.
int CCmpp::ComposeCmppPkg(cmpp_pkg* pkg, const void* data, int length) {
  if (!m_pfnLog) return 0;
  if (pkg == nullptr || data == nullptr || length < static_cast<int>(kCmppHeaderLength)) {
    std::fputs("输入参数无效(ComposeCmppPkg).\n", stdout);
    return 1;
  }
  const auto* pdu = static_cast<const unsigned char*>(data);
  const auto len = static_cast<uint32_t>(length);
  // The header is read big-endian from offsets 0, 4 and 8 before the body is decoded, so these
  // fields are set even when the body decode fails.
  pkg->Total_Length = GetU32(pdu);
  pkg->Command_Id = GetU32(pdu + 4);
  pkg->Sequence_Id = GetU32(pdu + 8);
  // A place for DecodeDeliver's last, pointer argument; its value is not used here.
  uint64_t ignored = 0;
  switch (pkg->Command_Id) {
    case CMPP_CONNECT: return static_cast<int>(DecodeConnect(pdu, len, pkg->Body.Connect));
    case CMPP_TERMINATE:
    case CMPP_ACTIVE_TEST:
    // These three get only a length check; no body is decoded into pkg.
    case CMPP_TERMINATE_RESP: return static_cast<int>(CheckHeaderOnly(len));
    case CMPP_ACTIVE_TEST_RESP: return static_cast<int>(DecodeActiveTestResp(pdu, len, pkg->Body.Active_Test_Resp));
    case CMPP_CONNECT_RESP: return static_cast<int>(DecodeConnectResp(pdu, len, pkg->Body.Connect_Resp));
    case CMPP_SUBMIT_RESP: return static_cast<int>(DecodeSubmitResp(pdu, len, pkg->Body.Submit_Resp));
    case CMPP_DELIVER_RESP: return static_cast<int>(DecodeDeliverResp(pdu, len, pkg->Body.Deliver_Resp));
    case CMPP_QUERY: return static_cast<int>(DecodeQuery(pdu, len, pkg->Body.Query));
    case CMPP_QUERY_RESP: return static_cast<int>(DecodeQueryResp(pdu, len, pkg->Body.Query_Resp));
    case CMPP_CANCEL: return static_cast<int>(DecodeCancel(pdu, len, pkg->Body.Cancel));
    case CMPP_CANCEL_RESP: return static_cast<int>(DecodeCancelResp(pdu, len, pkg->Body.Cancel_Resp));
    case CMPP_SUBMIT: {
      // A submit shorter than 195 bytes gives 5 without decoding, and a decoder result of 1 is
      // also reported as 5; other results pass through unchanged.
      if (len < 195) return 5;
      unsigned r = DecodeSubmit(pdu, len, pkg->Body.Submit, false);
      return r == 1 ? 5 : static_cast<int>(r);
    }
    case CMPP_DELIVER:
      return static_cast<int>(DecodeDeliver(pdu, len, pkg->Body.Deliver, sizeof pkg->Body.Deliver.Msg_Content,
                                            &ignored));
    default: return 2;
  }
}

// Logs pkg as one block: a star line, the header, the body fields for its command, a closing star
// line. It returns 0 without a log callback or after logging, 1 for a null pkg, and 2 for an
// unknown Command_Id, which is logged in hex instead of a block.
int CCmpp::TracePkg(cmpp_pkg* pkg) {
  if (!m_pfnLog) return 0;
  if (pkg == nullptr) return 1;
  const char* name = CommandName(pkg->Command_Id);
  if (name == nullptr) {
    LogText(Format("Command_Id Wrong: <%X>.\n", pkg->Command_Id));
    return 2;
  }
  // The leading "/" here and the trailing one below frame the block in stars.
  std::string text = "\r\n/" + kStars +
                     Format("\r\n\tTotal_Length: <%u>, Command_Id: <%s>, Sequence_Id: <%u>.\r\n",
                            pkg->Total_Length, name, pkg->Sequence_Id);
  const auto& b = pkg->Body;
  switch (pkg->Command_Id) {
    case CMPP_CONNECT:
      // AuthenticationSource is dumped as its 16 bytes in hex rather than read as text.
      text += Format("\tSource_Addr:\t\t<%s>\r\n\tAuthenticationSource:\t<%s>\r\n\tVersion:\t\t<%d>\r\n"
                     "\tTimestamp:\t\t<%d>\r\n",
                     Field(b.Connect.Source_Addr).c_str(), ConvertToHex("", b.Connect.AuthenticationSource, 16).c_str(),
                     b.Connect.Version, static_cast<int>(b.Connect.Timestamp));
      break;
    case CMPP_CONNECT_RESP:
      text += Format("\tStatus:\t\t\t<%d>\r\n\tAuthenticationISMG:\t<%s>\r\n\tVersion:\t\t<%d>\r\n",
                     static_cast<int>(b.Connect_Resp.Status),
                     ConvertToHex("", b.Connect_Resp.AuthenticationISMG, 16).c_str(), b.Connect_Resp.Version);
      break;
    case CMPP_SUBMIT:
      text += SubmitPart(b.Submit);
      break;
    case CMPP_DELIVER:
      text += DeliverPart(b.Deliver);
      break;
    case CMPP_SUBMIT_RESP:
      text += Format("\tMsg_Id:\t<%s>\r\n\tResult:\t<%d>\r\n", MsgIdText(b.Submit_Resp.Msg_Id).c_str(),
                     static_cast<int>(b.Submit_Resp.Result));
      break;
    case CMPP_DELIVER_RESP:
      text += Format("\tMsg_Id:\t<%s>\r\n\tResult:\t<%d>\r\n", MsgIdText(b.Deliver_Resp.Msg_Id).c_str(),
                     static_cast<int>(b.Deliver_Resp.Result));
      break;
    case CMPP_QUERY:
      text += Format("\tTime:\t\t<%s>\r\n\tQuery_Type:\t<%d>\r\n\tQuery_Code:\t<%s>\r\n\tReserve:\t<%s>\r\n",
                     Field(b.Query.Time).c_str(), b.Query.Query_Type, Field(b.Query.Query_Code).c_str(),
                     Field(b.Query.Reserve).c_str());
      break;
    case CMPP_QUERY_RESP: {
      const cmpp_query_resp& q = b.Query_Resp;
      text += Format("\tTime:\t\t<%s>\r\n\tQuery_Type:\t<%d>\r\n\tQuery_Code:\t<%s>\r\n\tMT_TLMsg:\t<%d>\r\n"
                     "\tMT_Tlusr:\t<%d>\r\n\tMT_Scs:\t\t<%d>\r\n\tMT_WT:\t\t<%d>\r\n\tMT_FL:\t\t<%d>\r\n"
                     "\tMO_Scs:\t\t<%d>\r\n\tMO_WT:\t\t<%d>\r\n\tMO_FL:\t\t<%d>\r\n",
                     Field(q.Time).c_str(), q.Query_Type, Field(q.Query_Code).c_str(), static_cast<int>(q.MT_TLMsg),
                     static_cast<int>(q.MT_Tlusr), static_cast<int>(q.MT_Scs), static_cast<int>(q.MT_WT),
                     static_cast<int>(q.MT_FL), static_cast<int>(q.MO_Scs), static_cast<int>(q.MO_WT),
                     static_cast<int>(q.MO_FL));
      break;
    }
    case CMPP_CANCEL:
      text += Format("\tMsg_Id:\t\t<%s>\r\n", MsgIdText(b.Cancel.Msg_Id).c_str());
      break;
    case CMPP_CANCEL_RESP:
      text += Format("\tSuccess_Id:\t\t<%d>\r\n", static_cast<int>(b.Cancel_Resp.Success_Id));
      break;
    case CMPP_ACTIVE_TEST_RESP:
      text += Format("\tReserved:\t<%d>\r\n", b.Active_Test_Resp.Reserved);
      break;
    default:  // CMPP_ACTIVE_TEST, CMPP_TERMINATE, CMPP_TERMINATE_RESP: the star line alone
      break;
  }
  text += kStars + "/\r\n\n";
  LogText(text);
  return 0;
}

// Traces one PDU: its bytes in hex after prefix, then the decoded block; nothing is logged without
// a log callback.
void CCmpp::TracePdu(const char* prefix, const unsigned char* pdu, uint32_t length) {
  if (!m_pfnLog) return;
  // Clamping to kDumpLimit first keeps the int cast in range however large length is.
  LogText(ConvertToHex(prefix, pdu, static_cast<int>(std::min<uint32_t>(length, kDumpLimit))));
  auto pkg = std::make_unique<cmpp_pkg>();  // zeroed: fields a failed parse leaves trace as zero
  // The decode result is not checked: a PDU whose body fails to decode is still traced, with its
  // header and whatever fields were filled.
  ComposeCmppPkg(pkg.get(), pdu, static_cast<int>(length));
  TracePkg(pkg.get());
}

}  // namespace gwlink
