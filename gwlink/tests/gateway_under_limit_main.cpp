// A library gateway in a process of its own, for tests that must not starve
// their own process: it lowers its descriptor limit to argv[1], starts a
// server with a socket time-out of argv[2] seconds that knows SP0001/pw1,
// prints "PORT <n>" and then every log text, one per line, and releases the
// server when its standard input ends.
#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "test_support.h"

namespace {

std::mutex outMu;

void PrintLog(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One text per line: the parent looks lines up by their start.
  for (char* p = text; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';
  std::lock_guard<std::mutex> g(outMu);
  std::printf("LOG %s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <descriptor limit> <socket time-out>\n", argv[0]);
    return 2;
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = std::strtoul(argv[1], nullptr, 10);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  gwtest::SetKnownSps({{"SP0001", {"pw1", "1065"}}});
  gwlink::CCmppServer server;
  const unsigned short port = gwtest::FreePort();
  if (server.Start("127.0.0.1", port, nullptr, PrintLog, gwtest::CheckLogin, "123456", "MISC",
                   std::atoi(argv[2])) != 0)
    return 1;
  {
    std::lock_guard<std::mutex> g(outMu);
    std::printf("PORT %u\n", port);
    std::fflush(stdout);
  }
  char buf[64];
  while (std::fgets(buf, sizeof buf, stdin)) {
  }
  server.Release();
  return 0;
}
