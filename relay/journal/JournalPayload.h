// The payloads of the journal's marks, submits and outcomes: little fixed
// text forms, made and read back by the MT side. Pure functions: any thread.
#pragma once
#include <cstdint>
#include <string>

namespace relay {

std::string MarkPayload(uint32_t submitId, uint32_t msgFmt, uint32_t segments);
bool ParseMark(const std::string& p, uint32_t& submitId, uint32_t& msgFmt, uint32_t& segments);
std::string SentPayload(uint32_t submitId);
bool ParseSent(const std::string& p, uint32_t& submitId);
std::string OutcomePayload(uint32_t submitId, const std::string& msgId, uint32_t result);
bool ParseOutcome(const std::string& p, uint32_t& submitId, std::string& msgId, uint32_t& result);

}  // namespace relay
