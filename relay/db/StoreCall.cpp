/*
 * Turns each store call into a flat byte record and back, and replays one against the database.
 * Encode writes the kind byte, then each text as a little-endian 32-bit length and its bytes, then
 * each number as 32 little-endian bits. Last come the MO text's unit count and its units, low byte
 * first. Decode reads the same layout, using Shape to learn how many texts and numbers the kind
 * byte promises. Run uses Shape again to check a call's counts before handing its fields to the
 * procedure wrapper of its kind.
 */
#include "relay/db/StoreCall.h"

#include <cstring>

#include "relay/db/DbCalls.h"

namespace relay {
namespace {

// The field counts of each kind: texts, numbers.
bool Shape(StoreCall::Kind kind, size_t& texts, size_t& numbers) {
  // An unknown kind byte gives false; this is how Decode rejects a record whose first byte is none
  // of the four kinds.
  switch (kind) {
    case StoreCall::kDeliver: texts = 7, numbers = 3; return true;
    case StoreCall::kReport: texts = 5, numbers = 0; return true;
    case StoreCall::kOutcome: texts = 1, numbers = 2; return true;
    case StoreCall::kMark: texts = 0, numbers = 3; return true;
  }
  return false;
}

void Put32(std::string& out, uint32_t v) {
  // Least significant byte first: 0x01020304 is written 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool Get32(std::string_view& in, uint32_t& v) {
  // With fewer than four bytes left it returns false and leaves in unchanged.
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool GetBytes(std::string_view& in, std::string& out) {
  uint32_t n = 0;
  // A length larger than the bytes left fails before anything is copied.
  if (!Get32(in, n) || in.size() < n) return false;
  out.assign(in.data(), n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

StoreCall StoreCall::Deliver(const std::string& mobile, const std::u16string& msg, const std::string& spNumber,
                             const std::string& linkId, const std::string& msgId, int32_t responseCode,
                             const std::string& responseInfo, const std::string& replyBody, int32_t serviceId,
                             int32_t pkTotal, const std::string& serviceCode) {
  StoreCall c;
  c.kind = kDeliver;
  c.texts = {mobile, spNumber, linkId, msgId, responseInfo, replyBody, serviceCode};
  c.numbers = {responseCode, serviceId, pkTotal};
  c.msg = msg;
  return c;
}

StoreCall StoreCall::Report(const std::string& msgId, const std::string& stat, const std::string& mobile,
                            const std::string& submitTime, const std::string& doneTime) {
  StoreCall c;
  c.kind = kReport;
  c.texts = {msgId, stat, mobile, submitTime, doneTime};
  return c;
}

StoreCall StoreCall::Outcome(uint32_t submitId, const std::string& msgId, uint32_t result) {
  StoreCall c;
  c.kind = kOutcome;
  c.texts = {msgId};
  // Numbers are kept as int32_t. A SubmitID of 3000000000 becomes negative here, and Run's u()
  // turns it back into 3000000000.
  c.numbers = {static_cast<int32_t>(submitId), static_cast<int32_t>(result)};
  return c;
}

StoreCall StoreCall::Mark(uint32_t submitId, uint32_t msgFmt, uint32_t segments) {
  StoreCall c;
  c.kind = kMark;
  c.numbers = {static_cast<int32_t>(submitId), static_cast<int32_t>(msgFmt), static_cast<int32_t>(segments)};
  return c;
}

// Example: Outcome(7, "ab", 2) encodes to 19 bytes: 'O', then 02 00 00 00 'a' 'b', then 07 00 00
// 00 and 02 00 00 00, and a zero unit count.
std::string StoreCall::Encode() const {
  std::string out(1, static_cast<char>(kind));
  for (const std::string& t : texts) {
    Put32(out, static_cast<uint32_t>(t.size()));
    out += t;
  }
  for (int32_t n : numbers) Put32(out, static_cast<uint32_t>(n));
  Put32(out, static_cast<uint32_t>(msg.size()));
  for (char16_t u : msg) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool StoreCall::Decode(std::string_view in, StoreCall& out) {
  // out is reset first; on a false return it may hold the fields read before the failure.
  out = StoreCall();
  size_t texts = 0, numbers = 0;
  if (in.empty() || !Shape(static_cast<Kind>(in[0]), texts, numbers)) return false;
  out.kind = static_cast<Kind>(in[0]);
  in.remove_prefix(1);
  out.texts.resize(texts);
  for (std::string& t : out.texts)
    if (!GetBytes(in, t)) return false;
  out.numbers.resize(numbers);
  for (int32_t& n : out.numbers) {
    uint32_t v = 0;
    if (!Get32(in, v)) return false;
    n = static_cast<int32_t>(v);
  }
  uint32_t units = 0;
  // The unit count must account for exactly the bytes left, so a record with trailing bytes is
  // refused as well as a short one.
  if (!Get32(in, units) || in.size() != size_t(units) * 2) return false;
  out.msg.resize(units);
  for (uint32_t i = 0; i < units; ++i)
    out.msg[i] = static_cast<char16_t>(static_cast<unsigned char>(in[2 * i]) |
                                       (static_cast<unsigned char>(in[2 * i + 1]) << 8));
  return true;
}

const char* StoreCall::What() const {
  switch (kind) {
    case kDeliver: return "MO";
    case kReport: return "status report";
    case kOutcome: return "outcome";
    case kMark: return "mark";
  }
  // A kind byte outside the four, possible after a cast, is named "record".
  return "record";
}

StoreQueue::Tried Run(ServiceDatabase& svc, const StoreCall& c) {
  size_t texts = 0, numbers = 0;
  // Checking the counts against Shape keeps every t(i) and u(i) below within the vectors.
  if (!Shape(c.kind, texts, numbers) || c.texts.size() != texts || c.numbers.size() != numbers)
    return {StoreQueue::kRefused, "not a store call"};
  const auto t = [&](size_t i) { return c.texts[i].c_str(); };
  const auto u = [&](size_t i) { return static_cast<uint32_t>(c.numbers[i]); };
  switch (c.kind) {
    case StoreCall::kDeliver: {
      const bool stored = AddDeliver(svc, t(0), c.msg.c_str(), static_cast<uint32_t>(c.msg.size()), t(1), t(2), t(3),
                                     c.numbers[0], t(4), t(5), c.numbers[1], c.numbers[2], t(6)) == 1;
      // AddDeliver gets the MO text's length in UTF-16 units. Whether the connection is up is read
      // from its flag after the call.
      return StoreQueue::Of(stored, svc.MOConnectionFlag.load() != 0, LastCallError());
    }
    case StoreCall::kReport: {
      const bool stored = AddStatusReport(svc, t(0), t(1), t(2), t(3), t(4)) == 1;
      return StoreQueue::Of(stored, svc.SRConnectionFlag.load() != 0, LastCallError());
    }
    case StoreCall::kOutcome: {
      bool reachable = false;
      // DelSubmit may have used an outcome lane rather than DBConnectionMT, so reachability comes
      // from its out parameter, not from a flag.
      const bool stored = DelSubmit(svc, u(0), t(0), u(1), &reachable) == 1;
      return StoreQueue::Of(stored, reachable, LastCallError());
    }
    case StoreCall::kMark: {
      // UpdateSubmit reports success as 0, unlike the other three, which report it as 1.
      const bool stored = UpdateSubmit(svc, u(0), u(1), u(2)) == 0;
      return StoreQueue::Of(stored, svc.QueryConnectionFlag.load() != 0, LastCallError());
    }
  }
  return {StoreQueue::kRefused, "not a store call"};
}

}  // namespace relay
