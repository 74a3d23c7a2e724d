// One line of the journal file: how a record, a close, the boot line and the
// clean end are written, each ending with the CRC-32C of what precedes it, and
// how a line is read back and checked. Pure functions: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace relay::journal {

constexpr char kClose = 'D';  // closes the record of its id
constexpr char kBoot = 'B';   // the boot the file is written in
constexpr char kEnd = 'E';    // the clean end of a run

// Appends `bytes` as lower-case hex.
void AppendHex(std::string& out, std::string_view bytes);
// `hex` (lower case, even length) as bytes; false for anything else.
bool Unhex(std::string_view hex, std::string& out);

// "<kind> <id> <hex payload> <crc>\n".
void AppendRecord(std::string& out, char kind, uint64_t id, std::string_view payload);
// "<kind> <id> <crc>\n": a close (kClose) or the clean end (kEnd).
void AppendBare(std::string& out, char kind, uint64_t id);
inline void AppendClose(std::string& out, uint64_t id) { AppendBare(out, kClose, id); }

// One line of the file, its end taken off.
struct Line {
  char kind = 0;
  uint64_t id = 0;
  std::string_view hex;
};
// Parses "<kind> <id>[ <hex>]" followed, when `checked`, by " <crc>" that
// must match. False for anything else.
bool ParseLine(std::string_view text, bool checked, Line& out);
// Whether `text` is a file of this version: it has the header, or (the
// header damaged) any line that passes its check.
bool IsChecked(std::string_view text);
// Whether `line` is a whole record line of record `id`: a compaction copies
// only what it finds where it expects it.
bool IsRecordOf(std::string_view line, uint64_t id);

}  // namespace relay::journal
