/*
 * Turns the gateway's command line into GatewayOptions: options are checked in order and each
 * overwrites the field it names, fields not given keep the struct's defaults, and the first bad
 * option stops parsing with a one-line reason. Login and secret are required.
 */
#include "tools/testgw/GwOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testgw {

namespace {

// Base 0 lets "0x20" and "010" (octal, 8) through; a leading minus is refused because strtoul
// would wrap it, and trailing characters, an overflow or a value above max all fail.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: testgw --login NAME --secret S [--port N] [--bind ADDR] [--version 32|48]\n"
         "              [--ismg-code DDDDDD] [--report|--no-report] [--report-delay-ms N]\n"
         "              [--submit-result N] [--segment-result PK_NUMBER:N ...] [--events FILE]\n"
         "              [--max-sessions N] [--quit-on-eof]\n"
         "commands on stdin: mo <src_terminal> <dest_id> <service_id> <msg_fmt> <hex_content> [tp_udhi] [linkid]\n"
         "                   report <msgid_decimal> <stat> <dest> | drop | refuse on|off | hold on|off | stats | quit\n";
}

bool ParseOptions(int argc, char** argv, GatewayOptions* out, std::string* error, bool* help) {
  *help = false;
  bool haveLogin = false, haveSecret = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument as the value and advances i past it, so the loop does not read that
    // argument again as an option.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) {
        *error = opt + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    unsigned long n = 0;
    // Help stops parsing at once: the result is false with *help set and error left untouched.
    if (opt == "--help" || opt == "-h") {
      *help = true;
      return false;
    } else if (opt == "--report") {
      out->report = true;
    } else if (opt == "--no-report") {
      out->report = false;
    } else if (opt == "--quit-on-eof") {
      out->quitOnEof = true;
    } else if (opt == "--port") {
      if (!value(&v)) return false;
      // The comma expression stores the message and returns false in one statement.
      if (!ParseNumber(v, 65535, &n)) return *error = "--port: a number from 0 to 65535", false;
      out->port = static_cast<unsigned short>(n);
    } else if (opt == "--bind") {
      if (!value(&v)) return false;
      out->bindAddress = v;
    } else if (opt == "--login") {
      if (!value(&v)) return false;
      out->login = v;
      haveLogin = true;
    } else if (opt == "--secret") {
      if (!value(&v)) return false;
      out->secret = v;
      haveSecret = true;
    } else if (opt == "--version") {
      if (!value(&v)) return false;
      // Only 0x20 and 0x30 pass, whether written as 32, 48, 0x20 or 0x30.
      if (!ParseNumber(v, 255, &n) || (n != 0x20 && n != 0x30)) return *error = "--version: 32 or 48", false;
      out->version = static_cast<uint8_t>(n);
    } else if (opt == "--ismg-code") {
      if (!value(&v)) return false;
      if (std::strlen(v) != 6 || std::strspn(v, "0123456789") != 6)
        return *error = "--ismg-code: six digits", false;
      // Exactly six digits, leading zeros allowed: "000123" is stored as 123.
      out->ismgCode = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (opt == "--report-delay-ms") {
      if (!value(&v)) return false;
      if (!ParseNumber(v, 600000, &n)) return *error = "--report-delay-ms: a number from 0 to 600000", false;
      out->reportDelayMs = static_cast<unsigned>(n);
    } else if (opt == "--submit-result") {
      if (!value(&v)) return false;
      if (!ParseNumber(v, 0xFFFFFFFFul, &n)) return *error = "--submit-result: an unsigned number", false;
      out->submitResult = static_cast<uint32_t>(n);
    } else if (opt == "--segment-result") {
      if (!value(&v)) return false;
      const char* colon = std::strchr(v, ':');
      unsigned long number = 0;
      // "2:9" sets result 9 for Pk_number 2; a number of 0 or above 255, a missing colon or a bad
      // result fails, and a repeated Pk_number keeps its last value.
      if (colon == nullptr || !ParseNumber(std::string(v, colon).c_str(), 255, &number) || number == 0 ||
          !ParseNumber(colon + 1, 0xFFFFFFFFul, &n))
        return *error = "--segment-result: PK_NUMBER:RESULT, PK_NUMBER from 1 to 255", false;
      out->segmentResults[static_cast<uint8_t>(number)] = static_cast<uint32_t>(n);
    } else if (opt == "--events") {
      if (!value(&v)) return false;
      out->eventsFile = v;
    } else if (opt == "--max-sessions") {
      if (!value(&v)) return false;
      if (!ParseNumber(v, 10000, &n) || n == 0) return *error = "--max-sessions: a number from 1 to 10000", false;
      out->maxSessions = static_cast<unsigned>(n);
    } else {
      *error = "unknown option " + opt;
      return false;
    }
  }
  // An empty login fails even when the option is given, while an empty secret is accepted.
  if (!haveLogin || out->login.empty()) return *error = "--login is required", false;
  if (!haveSecret) return *error = "--secret is required", false;
  // A longer login is cut to its first six characters, e.g. "abcdefgh" becomes "abcdef".
  if (out->login.size() > 6) {
    // Source_Addr holds six characters: an SP sends, and signs, only those.
    out->login.resize(6);
  }
  return true;
}

}  // namespace testgw
