/*
 * Turns a mail date in one of two fixed layouts into seconds since the epoch. The entry function
 * cuts and trims the text, the matcher walks a layout and fills the fields, and day_exists then
 * refuses impossible days, because mktime would quietly roll them into the next month.
 */
#include <cerrno>
#include <ctime>

#include "serivces/util.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace {

// Both tables are lower case because name_of lowers the text before comparing, and their order
// matters because the position found is the result.
constexpr std::string_view kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

struct fields {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// Matches `text` against a layout in strptime notation, under the field rules
// of our date texts; no locale, no partial matches.
class layout_matcher {
 public:
  explicit layout_matcher(std::string_view text) : text_(text) {}

  // Starts from the beginning on each call, so one matcher can try several layouts on the same
  // text.
  std::optional<fields> match(std::string_view layout) {
    pos_ = 0;
    fields f;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const char c = layout[i];
      bool ok = true;
      if (c == '%' && i + 1 < layout.size()) {
        switch (layout[++i]) {
          // The weekday must be a known name but is not compared with the date: "Mon, 1 Jan 2020
          // 00:00:00" matches although that day was a Wednesday.
          case 'a': ok = name_of(kWeekdays).has_value(); break;
          // Positions start at 0 and months at 1, so "Mar" is found at 2 and stored as 3.
          case 'b': ok = assign(f.month, name_of(kMonths), 1); break;
          case 'd': ok = assign(f.day, number(1, 2), 0) && f.day >= 1 && f.day <= 31; break;
          case 'Y': ok = assign(f.year, number(4, 4), 0); break;
          case 'H': ok = assign(f.hour, number(1, 2), 0) && f.hour <= 23; break;
          case 'M': ok = assign(f.minute, number(1, 2), 0) && f.minute <= 59; break;
          case 'S': ok = assign(f.second, number(1, 2), 0) && f.second <= 61; break;
          default: ok = false;
        }
      } else if (c == ' ') {
        ok = white_space();
      } else {
        ok = pos_ < text_.size() && text_[pos_] == c;
        pos_ += ok ? 1 : 0;
      }
      if (!ok) return std::nullopt;
    }
    // Text left over after the layout is a failure, not something to ignore.
    if (pos_ != text_.size()) return std::nullopt;
    return f;
  }

 private:
  static bool assign(int& field, std::optional<int> value, int offset) {
    if (!value) return false;
    field = *value + offset;
    return true;
  }

  // `min`..`max` ASCII digits, as many as there are.
  std::optional<int> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    // The limit on digits keeps the value from overflowing. With a maximum of 2, "123" gives 12
    // and leaves the 3, which then fails against the next layout character.
    while (n < max && pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return value;
  }

  // Index of a three-letter English name, case-insensitive.
  template <std::size_t N>
  std::optional<int> name_of(const std::string_view (&names)[N]) {
    // Three bytes are taken whatever follows, so "March" matches as "Mar" and fails at the "c".
    if (pos_ + 3 > text_.size()) return std::nullopt;
    const std::string lower = mb::text::ascii_lower(text_.substr(pos_, 3));
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == lower) {
        pos_ += 3;
        return static_cast<int>(k);
      }
    }
    return std::nullopt;
  }

  // One or more white-space characters.
  bool white_space() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const std::size_t n = mb::text::unicode_space_at(text_, pos_);
      if (n == 0) break;
      pos_ += n;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Needs a month from 1 to 12, as it indexes the table; a successful match ensures that. Leap years
// follow the Gregorian rule: 29 February exists in 2000 but not in 1900.
bool day_exists(const fields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  const int days = f.month == 2 && leap ? 29 : kDays[f.month - 1];
  // There is no year 0 in the calendar dates are written in.
  return f.year >= 1 && f.day <= days;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = mb::text::unicode_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Trailing: remember where the last non-space character ended.
  std::size_t end = begin;
  // Walks forward because UTF-8 characters differ in length. For "a b " the end moves to 1, then
  // to 3, and the last space leaves it there.
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = mb::text::unicode_space_at(s, i);
    i += n > 0 ? n : mb::text::utf8_next(s, i).length;
    if (n == 0) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::optional<std::int64_t> gmTimestampFromAscTime(std::string_view date) {
  // Trimming comes after the cut, since "10:20:30 +0800" leaves a space that would fail the match.
  const std::string_view text = trim_white_space(date.substr(0, date.find('+')));
  layout_matcher matcher(text);
  std::optional<fields> f = matcher.match(text.find(',') != std::string_view::npos
                                              ? "%a, %d %b %Y %H:%M:%S"
                                              : "%d %b %Y %H:%M:%S");
  // Also tried after a failed comma layout, where it fails too because it has no place for a
  // comma.
  if (!f) f = matcher.match("%d-%b-%Y %H:%M:%S");
  if (!f || !day_exists(*f)) return std::nullopt;

  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  tm.tm_year = f->year - 1900;
  tm.tm_mon = f->month - 1;
  tm.tm_mday = f->day;
  tm.tm_hour = f->hour;
  tm.tm_min = f->minute;
  tm.tm_sec = f->second;  // 60 and 61 roll over into the next minute
  tm.tm_isdst = -1;       // let the zone's rules decide for that date
  // A successful mktime need not clear errno, so an old error would make a genuine -1 look like a
  // failure.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // -1 is also one second before the epoch; only errno tells them apart.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}
