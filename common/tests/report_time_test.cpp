/*
 * Checks two time texts. ReportTimeText formats a full local time. MsgIdReportTime takes month,
 * day, hour and minute from an ID built by MakeMsgIdValue, and takes the year from the given
 * current time.
 */
#include "common/ReportTime.h"

#include <gtest/gtest.h>

#include "relay/cmpp/MsgId.h"

namespace {

// Only the date and clock fields are set; any other LocalTime fields keep what default
// construction gives them.
platform::LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

}  // namespace

// Year first, seconds dropped: an SP must not read the month as the year.
TEST(ReportTime, LocalTimeIsYearMonthDayHourMinute) {
  EXPECT_EQ(ReportTimeText(At(2026, 12, 14, 9, 30, 5)), "2612140930");
  EXPECT_EQ(ReportTimeText(At(2030, 1, 1, 0, 0, 59)), "3001010000");
  EXPECT_EQ(ReportTimeText(At(2000, 7, 31, 23, 59, 0)), "0007312359");
}

TEST(ReportTime, MsgIdTimeTakesTheYearOfItsSubmit) {
  const struct {
    unsigned month, day, hour, minute;
    platform::LocalTime now;
    const char* text;
  } cases[] = {
      {12, 14, 9, 30, At(2026, 12, 14, 9, 30, 7), "2612140930"},  // the same minute
      {12, 14, 23, 59, At(2026, 12, 15, 0, 0, 1), "2612142359"},  // across midnight
      {12, 31, 23, 59, At(2027, 1, 1, 0, 0, 2), "2612312359"},    // across the new year
      {2, 29, 12, 0, At(2028, 3, 1, 8, 0, 0), "2802291200"},
      {1, 1, 0, 0, At(2027, 1, 1, 0, 0, 0), "2701010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected texts depend only on the first four arguments; the last three are the same in
    // every case.
    const uint64_t id = relay::MakeMsgIdValue(c.month, c.day, c.hour, c.minute, 33, 123456, 7);
    EXPECT_EQ(MsgIdReportTime(id, c.now), c.text);
  }
}
