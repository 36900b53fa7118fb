/*
 * Checks how gmTimestampFromAscTime turns mail date text into epoch seconds, using the machine's
 * local zone and not the offset written in the text. Each test holds a ScopedTimeZone while it
 * calls the function, and the expected values come from epoch_of, which does not depend on the
 * local zone. Text that fits no accepted layout must give an empty optional. The zone is an
 * environment variable shared by the whole process, so these tests must not run on parallel
 * threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "serivces/util.h"

namespace {

// Switches the process's local zone for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string before the variable is changed, because the pointer from getenv may not
    // survive setenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Unsetting differs from restoring an empty value: without TZ the system's default zone applies,
  // while an empty TZ means UTC. tzset then makes the C library read the variable again.
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> saved_;
};

// Seconds since the epoch of a wall-clock time `utc_offset_hours` ahead of UTC.
std::int64_t epoch_of(int year, int month, int day, int hour, int minute, int second,
                      int utc_offset_hours) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says, and the offset then moves the result:
  // 14:55:06 at +8 becomes 06:55:06 UTC. It also normalises second 60, so 30 June 23:59:60 becomes
  // 1 July 00:00:00.
  return static_cast<std::int64_t>(::timegm(&tm)) - utc_offset_hours * 3600;
}

// Calendar numbers as people write them, with months from 1 and the full year; epoch_of converts
// them to the ranges of std::tm.
struct Wall {
  int year, month, day, hour, minute, second;
};

TEST(GmTimestampFromAscTime, ReadsLocalWallClockIgnoringTheOffset) {
  struct Case {
    const char* text;
    Wall wall;
  };
  // The 1969 case gives -1 under UTC, the same value that mktime returns for an error, so it must
  // come back as a real result.
  const Case cases[] = {
      {"Mon, 1 Jun 2020 14:55:06 +0800 (CST)", {2020, 6, 1, 14, 55, 6}},
      {"1-Jun-2020 14:55:06 +0800", {2020, 6, 1, 14, 55, 6}},
      {"01-Jun-2020 14:55:06 +0800", {2020, 6, 1, 14, 55, 6}},
      {"1 Jun 2020 14:55:06", {2020, 6, 1, 14, 55, 6}},
      {"  mon,  01  JUN 2020 14:55:06  ", {2020, 6, 1, 14, 55, 6}},
      {"Tue, 1 Jun 2020 14:55:06", {2020, 6, 1, 14, 55, 6}},  // weekday need not agree
      {"Sat,\t1 jun 2020\u3000 4:05:06", {2020, 6, 1, 4, 5, 6}},
      {"01-jun-2020  14:55:06", {2020, 6, 1, 14, 55, 6}},
      {"Mon, 1 Jun 2020 14:55:06 +0800 trailing words", {2020, 6, 1, 14, 55, 6}},
      {"Wed, 1 Jan 2020 12:00:00 +0000", {2020, 1, 1, 12, 0, 0}},  // winter in the north
      {"29 Feb 2020 10:00:00", {2020, 2, 29, 10, 0, 0}},
      {"31 Dec 1969 23:59:59", {1969, 12, 31, 23, 59, 59}},
      {"30 Jun 2020 23:59:60", {2020, 6, 30, 23, 59, 60}},  // a leap second rolls over
  };
  struct Zone {
    const char* name;
    // Hours ahead of UTC, so zones west of it are negative.
    int june_offset, january_offset;
  };
  const Zone zones[] = {
      {"Asia/Shanghai", 8, 8},
      {"UTC", 0, 0},
      {"America/New_York", -4, -5},  // daylight saving in June, standard time in January
  };
  for (const auto& zone : zones) {
    const ScopedTimeZone tz(zone.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone.name) + " | " + c.text);
      // A coarse split by month is enough, because the cases fall only in January, February, June
      // and December, well away from the clock changes.
      const bool summer = c.wall.month >= 4 && c.wall.month <= 10;
      const int offset = summer ? zone.june_offset : zone.january_offset;
      const auto& w = c.wall;
      EXPECT_EQ(gmTimestampFromAscTime(c.text),
                epoch_of(w.year, w.month, w.day, w.hour, w.minute, w.second, offset));
    }
  }
}

TEST(GmTimestampFromAscTime, KnownInstants) {
  // The same text is eight hours later on a machine in UTC than in UTC+8.
  {
    const ScopedTimeZone tz("Asia/Shanghai");
    // Fixed numbers, so this test does not rely on epoch_of: the two results differ by 28800
    // seconds, which is eight hours.
    EXPECT_EQ(gmTimestampFromAscTime("Mon, 1 Jun 2020 14:55:06 +0800 (CST)"), 1590994506);
  }
  {
    const ScopedTimeZone tz("UTC");
    EXPECT_EQ(gmTimestampFromAscTime("Mon, 1 Jun 2020 14:55:06 +0800 (CST)"), 1591023306);
  }
}

TEST(GmTimestampFromAscTime, AbsentForTextsThatFitNoLayout) {
  // Mostly near misses of accepted texts: second 62 fails where 60 passes, and 29 February fails
  // in 2021 but passes in 2020. A trailing "-0700" or "GMT" is refused, although "+0800" is
  // accepted and ignored.
  const char* cases[] = {
      "",
      "   ",
      "garbage",
      "Mon, 1 Jun 2020 14:55:06 -0700",
      "Mon, 1 Jun 2020 14:55:06 GMT",
      "1 Jun 2020 14:55",
      "31 Feb 2020 10:00:00",
      "29 Feb 2021 10:00:00",
      "31 Apr 2020 10:00:00",
      "0 Jun 2020 10:00:00",
      "00 Jun 2020 10:00:00",
      "32 Jun 2020 10:00:00",
      "001 Jun 2020 10:00:00",
      "1 Jun 20 10:00:00",
      "1 Jun 02020 10:00:00",
      "1 Jan 0000 10:00:00",
      "1 Jun 2020 24:00:00",
      "1 Jun 2020 23:60:00",
      "1 Jun 2020 23:59:62",
      "1 Jun 2020 123:00:00",
      "Monday, 1 Jun 2020 14:55:06",
      "1 June 2020 14:55:06",
      "Mon 1 Jun 2020 14:55:06",
      "Xyz, 1 Jun 2020 14:55:06",
      ",1 Jun 2020 14:55:06",
      "Mon,1 Jun 2020 14:55:06",
      "1 - Jun-2020 14:55:06",
      "1-Jun 2020 14:55:06",
      "1Jun2020 14:55:06",
      "\xEF\xBC\x91 Jun 2020 14:55:06",  // a full-width digit is not a digit here
      "+0800 1 Jun 2020 14:55:06",
  };
  const ScopedTimeZone tz("Asia/Shanghai");
  for (const char* text : cases) EXPECT_EQ(gmTimestampFromAscTime(text), std::nullopt) << text;
}

}  // namespace
