/*
 * Helpers for the end-to-end tests: temporary folders, loopback ports picked by the kernel,
 * whole-file reads and writes, substring counts, and hex and text encodings. Port picks are shared
 * across threads through a mutex-guarded set, so no port is handed out twice in one process.
 */
#include "tests/e2e/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/gbk.h"

namespace e2e {

TempFolder::TempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place. An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  if (keep_ || path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

// A port nobody holds now, and never one this process was given before: the
// kernel may hand a just-closed port out again at once, and two picks in a
// row (a gateway's and the relay's page) must not meet.
uint16_t FreeLoopbackPort() {
  static std::mutex lock;
  // Every port returned so far, for the life of the process.
  static std::set<uint16_t> given;
  std::lock_guard<std::mutex> hold(lock);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port at bind.
    a.sin_port = 0;
    uint16_t port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    // A failed socket, bind or getsockname ends the search with 0 rather than retrying.
    if (port == 0) return 0;
    // A port already given is skipped and another is tried; after 64 repeats the result is 0.
    if (given.insert(port).second) return port;
  }
  return 0;
}

bool PortAnswers(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

int CountOccurrences(std::string_view text, std::string_view what) {
  if (what.empty()) return 0;
  int n = 0;
  // The search resumes after each match, so matches do not overlap: "aa" occurs twice in "aaaa",
  // not three times.
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x3f gives "3f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  return out;
}

std::string UnescapeEvent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a full \xNN with two hex digits is decoded; any other backslash is copied as it is, so
    // "a\x41" gives "aA".
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
        HexValue(text[i + 3]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
      // Together with the loop's ++i, this steps past all four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Gbk(std::string_view utf8) { return platform::Utf8ToGbk(utf8); }

std::string Ucs2Be(std::string_view utf8) {
  std::u16string units = platform::Utf8ToUtf16(utf8);
  std::string out;
  for (char16_t u : units) {
    // High byte first; a character outside the BMP arrives as two units, each written this way.
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

}  // namespace e2e
