#include "platform/localtime.h"

#include <cstdio>
#include <sys/time.h>

namespace platform {

LocalTime ToLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.dayOfWeek = tm.tm_wday;
  return lt;
}

LocalTime GetLocalTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The conversion takes the C library's process-wide time-zone lock: busy
  // threads (a reader stamps every PDU) convert once a second each.
  thread_local std::time_t lastSecond = -1;
  thread_local LocalTime last;
  if (tv.tv_sec != lastSecond) {
    last = ToLocalTime(tv.tv_sec);
    lastSecond = tv.tv_sec;
  }
  LocalTime lt = last;
  lt.millisecond = static_cast<int>(tv.tv_usec / 1000);
  return lt;
}

int64_t UnixTime() { return static_cast<int64_t>(std::time(nullptr)); }

std::string FormatLogStamp(const LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return buf;
}

}  // namespace platform
