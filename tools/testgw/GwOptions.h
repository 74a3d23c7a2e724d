// Command line of the test gateway.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace testgw {

struct GatewayOptions {
  std::string bindAddress = "127.0.0.1";
  unsigned short port = 0;       // 0: the kernel chooses
  std::string login;             // the accepted SP login, as Source_Addr carries it
  std::string secret;
  uint8_t version = 0x30;        // layouts of links that log in with Version 0 or 1
  uint32_t ismgCode = 0;         // six digits
  bool report = true;
  unsigned reportDelayMs = 100;
  uint32_t submitResult = 0;
  std::map<uint8_t, uint32_t> segmentResults;  // Pk_number -> result, for submits with Pk_total above 1
  std::string eventsFile;
  unsigned maxSessions = 64;
  bool quitOnEof = false;
};

// False with a one-line reason for a bad or missing option; *help is set
// when usage was asked for.
bool ParseOptions(int argc, char** argv, GatewayOptions* out, std::string* error, bool* help);
const char* UsageText();

}  // namespace testgw
