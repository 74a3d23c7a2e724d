/*
 * Builds and parses journal text lines: a kind letter, a decimal id, an optional lower-case hex
 * payload and eight hex digits of CRC-32C over everything before them. The Append functions note
 * where their line began, so EndLine checksums only that line. ParseLine strips and verifies the
 * CRC when asked, then splits out kind, id and payload. IsChecked decides for a whole file whether
 * lines carry a CRC, and IsRecordOf lets a compaction confirm that a copied line belongs to the
 * expected id.
 */
#include "relay/journal/JournalLine.h"

#include <charconv>

#include "relay/journal/Crc32c.h"
#include "relay/journal/Journal.h"

namespace relay::journal {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void AppendDecimal(std::string& out, uint64_t v) {
  // 20 characters hold the largest uint64_t (18446744073709551615), so to_chars always has room.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Ends the line begun at `from`: " <crc>\n", the CRC-32C of what lies between.
void EndLine(std::string& out, size_t from) {
  const uint32_t crc = Crc32c(std::string_view(out).substr(from));
  out += ' ';
  // Eight nibbles, most significant first, so the CRC always takes exactly eight digits: 0x1a2b
  // becomes "00001a2b".
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(crc >> shift) & 15];
  out += '\n';
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits are rejected, so only the form AppendHex writes is accepted.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsHex(std::string_view hex) {
  if (hex.size() % 2) return false;
  for (char c : hex)
    if (Nibble(c) < 0) return false;
  return true;
}

}  // namespace

void AppendHex(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
}

bool Unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int a = Nibble(hex[i]), b = Nibble(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

void AppendRecord(std::string& out, char kind, uint64_t id, std::string_view payload) {
  const size_t from = out.size();
  out += kind;
  out += ' ';
  AppendDecimal(out, id);
  out += ' ';
  AppendHex(out, payload);
  EndLine(out, from);
}

void AppendBare(std::string& out, char kind, uint64_t id) {
  const size_t from = out.size();
  out += kind;
  out += ' ';
  AppendDecimal(out, id);
  EndLine(out, from);
}

bool ParseLine(std::string_view text, bool checked, Line& out) {
  if (checked) {
    // The tail must be a space plus eight digits, nine characters in all; anything shorter cannot
    // carry a checksum.
    if (text.size() < 9 || text[text.size() - 9] != ' ') return false;
    uint32_t crc = 0;
    for (char c : text.substr(text.size() - 8)) {
      const int n = Nibble(c);
      if (n < 0) return false;
      crc = crc << 4 | static_cast<uint32_t>(n);
    }
    text.remove_suffix(9);
    if (Crc32c(text) != crc) return false;
  }
  if (text.size() < 3 || text[1] != ' ') return false;
  out.kind = text[0];
  const std::string_view rest = text.substr(2);
  const size_t space = rest.find(' ');
  const std::string_view digits = rest.substr(0, space);
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out.id);
  // An empty id, id 0, or characters after the digits all fail: for "D 12x" from_chars stops
  // before the x.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || out.id == 0) return false;
  // A close or end line must stop right after its id.
  if (out.kind == kClose || out.kind == kEnd) return space == std::string_view::npos;
  if (space == std::string_view::npos) return false;
  out.hex = rest.substr(space + 1);
  const bool known = out.kind == Journal::kMo || out.kind == Journal::kMark || out.kind == Journal::kSent ||
                     out.kind == Journal::kOutcome || out.kind == kBoot || out.kind == Journal::kSetAside;
  return known && IsHex(out.hex);
}

bool IsChecked(std::string_view text) {
  // Failing the header test, one line that passes the checked parse is enough, so a damaged header
  // does not make the whole file read unchecked.
  if (text.substr(0, Journal::kHeader.size()) == Journal::kHeader) return true;
  Line l;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
    if (ParseLine(text.substr(pos, nl - pos), true, l)) return true;
  return false;
}

bool IsRecordOf(std::string_view line, uint64_t id) {
  char buf[20];
  const std::string_view digits(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, id).ptr - buf));
  // Checks "<kind> <id> " at the start and a final newline. For id 7 the line must be longer than
  // 4 characters; the CRC is not checked here.
  return line.size() > digits.size() + 3 && line[1] == ' ' && line.substr(2, digits.size()) == digits &&
         line[2 + digits.size()] == ' ' && line.back() == '\n';
}

}  // namespace relay::journal
