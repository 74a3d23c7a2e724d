// Local wall-clock time, broken down as the system formats it.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int dayOfWeek = 0;  // 0 = Sunday
};

LocalTime GetLocalTime();
LocalTime ToLocalTime(std::time_t t);
// Seconds since 1970 (the status block's start time).
int64_t UnixTime();
// "yyyy/MM/dd hh:mm:ss.uuu"
std::string FormatLogStamp(const LocalTime& t);

}  // namespace platform
