// The time fields of a status report, Submit_time and Done_time: ten digits
// YYMMDDHHMM, as CMPP 2.0 and 3.0 define them. For the gateways that send
// reports (gwsim, tools/testgw).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/localtime.h"

// The local time `t` as YYMMDDHHMM (Done_time).
inline std::string ReportTimeText(const platform::LocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute);
  return text;
}

// The time a Msg_Id value carries, as YYMMDDHHMM (Submit_time). A Msg_Id holds
// no year: it is the year of `now`, or the one before when the identifier's
// month and day lie after now's (submitted on 31 December, reported on 1 January).
inline std::string MsgIdReportTime(uint64_t value, const platform::LocalTime& now) {
  platform::LocalTime t;
  t.month = static_cast<int>((value >> 60) & 0xF);
  t.day = static_cast<int>((value >> 55) & 0x1F);
  t.hour = static_cast<int>((value >> 50) & 0x1F);
  t.minute = static_cast<int>((value >> 44) & 0x3F);
  const bool lastYear = t.month > now.month || (t.month == now.month && t.day > now.day);
  t.year = now.year - (lastYear ? 1 : 0);
  return ReportTimeText(t);
}
