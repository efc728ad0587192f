/*
 * Converts between SystemTime and date-time text such as 2024-05-01T10:00:00Z. Parsing reads the
 * fixed-width fields by position, then moves one cursor over the optional fraction and the
 * required zone; the cursor must finish exactly at the end of the text. Formatting writes UTC in
 * whole seconds, so a fraction or an offset doesn't survive a round trip.
 */
#include "base/core/internet_time.h"

#include <cstdio>

namespace mb {
namespace {

// Reads exactly `width` decimal digits at `at`; -1 when any is missing.
int digits(std::string_view text, std::size_t at, std::size_t width) {
  // This bounds check lets the parser ask for every field without first checking the text's
  // length.
  if (at + width > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::optional<SystemTime> parseInternetDateTime(std::string_view text) {
  using namespace std::chrono;
  // The fixed part: YYYY-MM-DDTHH:MM:SS is 19 characters.
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!expect(text, 4, '-') || !expect(text, 7, '-') || !expect(text, 10, 'T') || !expect(text, 13, ':') ||
      !expect(text, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows the month lengths and leap years, so 2023-02-29 is refused. So is second 60, a leap
  // second.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t at = 19;
  nanoseconds fraction{0};
  if (expect(text, at, '.')) {
    ++at;
    const std::size_t start = at;
    long long scale = 100000000;  // the first digit's worth in nanoseconds
    // For ".25" this adds 2 * 100000000 and 5 * 10000000, giving 250000000 ns. After nine digits
    // scale is 0, so further digits are accepted but add nothing.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }

  minutes offset{0};
  if (expect(text, at, 'Z')) {
    ++at;
  } else if (expect(text, at, '+') || expect(text, at, '-')) {
    const bool ahead = text[at] == '+';
    const int offsetHours = digits(text, at + 1, 2);
    const int offsetMinutes = digits(text, at + 4, 2);
    if (offsetHours < 0 || offsetMinutes < 0 || !expect(text, at + 3, ':') || offsetHours > 23 ||
        offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = hours(offsetHours) + minutes(offsetMinutes);
    if (!ahead) offset = -offset;
    // The sign, two digits, a colon and two digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  const sys_days days{date};
  // The offset is subtracted to reach UTC: 10:00:00+02:00 is 08:00:00Z.
  const sys_seconds instant = days + hours(hour) + minutes(minute) + seconds(second) - offset;
  // SystemTime counts nanoseconds in 64 bits, about the years 1678 to 2262;
  // an instant outside that cannot be held (the conversion would overflow).
  if (instant <= time_point_cast<seconds>(SystemTime::min()) || instant >= time_point_cast<seconds>(SystemTime::max())) {
    return std::nullopt;
  }
  // The check above leaves out both end seconds, so adding a fraction of less than a second can't
  // overflow.
  return time_point_cast<SystemTime::duration>(instant) + duration_cast<SystemTime::duration>(fraction);
}

std::string formatInternetDateTime(SystemTime time) {
  using namespace std::chrono;
  // floor goes towards the past before 1970 too: half a second before the epoch becomes
  // 1969-12-31T23:59:59Z, where a truncating cast would give 1970.
  const auto whole = floor<seconds>(time);
  const auto days = floor<std::chrono::days>(whole);
  const year_month_day date{days};
  const hh_mm_ss clock{whole - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

}  // namespace mb
