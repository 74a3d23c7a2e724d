/*
 * Checks three small platform helpers: the errno-to-Winsock mapping, the millisecond tick, and
 * local-time conversion with log-stamp formatting.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/localtime.h"
#include "platform/tick.h"
#include "platform/wsaerror.h"

using namespace platform;

TEST(WsaError, TableAndFallback) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {{ECONNRESET, 10054}, {EADDRINUSE, 10048}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
               {EINTR, 10004},      {ENOTSOCK, 10038},   {EPIPE, 10054},        {ENOENT, 10000 + ENOENT}};
  // ENOENT has no table entry, so it takes the fallback 10000 + errno, and EPIPE shares
  // ECONNRESET's code.
  for (const Case& c : cases) EXPECT_EQ(WsaErrorFromErrno(c.err), c.wsa) << c.err;
}

TEST(Tick, MonotonicMilliseconds) {
  uint32_t a = GetTickCount();
  Sleep(20);
  uint32_t b = GetTickCount();
  // Subtracting as uint32_t keeps the difference right even if the tick wraps between the reads;
  // the bound is 15, a little under the 20 ms slept.
  EXPECT_GE(static_cast<uint32_t>(b - a), 15u);
}

TEST(LocalTime, BrokenDownAndStamp) {
  // The epoch in a zone west of UTC is still 1969, hence that lower bound.
  LocalTime t = ToLocalTime(0);
  EXPECT_GE(t.year, 1969);
  LocalTime s;
  s.year = 2026;
  s.month = 1;
  s.day = 2;
  s.hour = 3;
  s.minute = 4;
  s.second = 5;
  s.millisecond = 6;
  EXPECT_EQ(FormatLogStamp(s), "2026/01/02 03:04:05.006");
  EXPECT_GT(UnixTime(), 1700000000);
}
