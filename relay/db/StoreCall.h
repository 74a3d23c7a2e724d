// One store the relay makes in the provider's database (an MO, a status
// report, an outcome or an MT mark) as data: its procedure's arguments, so
// that it can be tried again later, written into the set-aside file when the
// database keeps refusing it, and read back from there to be replayed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/db/ServiceDatabase.h"
#include "relay/journal/StoreQueue.h"

namespace relay {

struct StoreCall {
  enum Kind : char { kDeliver = 'D', kReport = 'R', kOutcome = 'O', kMark = 'K' };
  Kind kind = kMark;
  std::vector<std::string> texts;  // GBK, in the procedure's order
  std::vector<int32_t> numbers;    // in the procedure's order
  std::u16string msg;              // the MO text (kDeliver)

  static StoreCall Deliver(const std::string& mobile, const std::u16string& msg, const std::string& spNumber,
                           const std::string& linkId, const std::string& msgId, int32_t responseCode,
                           const std::string& responseInfo, const std::string& replyBody, int32_t serviceId,
                           int32_t pkTotal, const std::string& serviceCode);
  static StoreCall Report(const std::string& msgId, const std::string& stat, const std::string& mobile,
                          const std::string& submitTime, const std::string& doneTime);
  static StoreCall Outcome(uint32_t submitId, const std::string& msgId, uint32_t result);
  static StoreCall Mark(uint32_t submitId, uint32_t msgFmt, uint32_t segments);

  // Bytes for the set-aside file, and back; false for bytes that are not one.
  std::string Encode() const;
  static bool Decode(std::string_view bytes, StoreCall& out);
  // For the log: "MO", "status report", "outcome", "mark".
  const char* What() const;
  // The row a mark is for (kMark).
  uint32_t MarkedRow() const { return kind == kMark && !numbers.empty() ? static_cast<uint32_t>(numbers[0]) : 0; }
};

// One try of the call: stored, refused (with the database's words) or down.
StoreQueue::Tried Run(ServiceDatabase& svc, const StoreCall& call);

}  // namespace relay
