/*
 * Checks the parser and formatter of internet date-times against known instants, and the 64-bit
 * FNV-1a hash against known values. Parsed times are compared as milliseconds since the epoch, so
 * texts in different zones can share one expected number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/core/fnv.h"
#include "base/core/internet_time.h"

namespace mb {
namespace {

using namespace std::chrono;

// Seconds since the epoch, with milliseconds, of a parsed text.
std::optional<long long> millis(const char* text) {
  // A refused text stays an empty optional, which the table can compare directly with nullopt.
  auto t = parseInternetDateTime(text);
  if (!t) return std::nullopt;
  // The cast drops digits beyond milliseconds: .123456789 gives 123.
  return duration_cast<milliseconds>(t->time_since_epoch()).count();
}

// The offset is subtracted to reach UTC: 16:00 at +08:00 and 03:30 at -04:30 are both 08:00Z.
// Where the clock counts nanoseconds in 64 bits, it reaches only from 1677 to 2262, hence the
// refused years 1012 and 9999.
TEST(InternetDateTime, ParsesBothFormsAndEveryZone) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  } cases[] = {
      {"2024-05-01T08:00:00Z", 1714550400000},
      {"2024-05-01T16:00:00+08:00", 1714550400000},
      {"2024-05-01T03:30:00-04:30", 1714550400000},
      {"2024-05-01T08:00:00.250Z", 1714550400250},
      {"2024-05-01T08:00:00.5+00:00", 1714550400500},
      {"2024-05-01T08:00:00.123456789Z", 1714550400123},
      {"2024-02-29T00:00:00Z", 1709164800000},  // a leap day
      {"1970-01-01T00:00:00Z", 0},
      // Refused: each breaks one rule of the form.
      {"2023-02-29T00:00:00Z", std::nullopt},   // no such day
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T08:00:60Z", std::nullopt},   // no leap seconds
      {"2024-05-01T08:00:00", std::nullopt},    // a zone is required
      {"2024-05-01 08:00:00Z", std::nullopt},
      {"2024-05-01t08:00:00z", std::nullopt},
      {"2024-05-01T08:00:00+0800", std::nullopt},
      {"2024-05-01T08:00:00.Z", std::nullopt},
      {"2024-05-01T08:00Z", std::nullopt},
      {"2024-05-01T08:00:00Z ", std::nullopt},
      {"2024-5-01T08:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"1012-05-01T09:00:00.250Z", std::nullopt},  // outside the clock's range
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(millis(c.text), c.ms) << c.text;
}

TEST(InternetDateTime, FormatsUtcWithWholeSeconds) {
  const auto t = parseInternetDateTime("2026-01-31T16:00:00.999+08:00");
  ASSERT_TRUE(t);
  // The fraction is cut, not rounded: 16:00:00.999 at +08:00 gives 08:00:00Z, where rounding would
  // give 08:00:01Z.
  EXPECT_EQ(formatInternetDateTime(*t), "2026-01-31T08:00:00Z");
  EXPECT_EQ(formatInternetDateTime(SystemTime{}), "1970-01-01T00:00:00Z");
  // A formatted time reads back as itself.
  const auto now = floor<seconds>(system_clock::now());
  // Equality holds only because now was floored to whole seconds; the format would lose a
  // fraction.
  EXPECT_EQ(parseInternetDateTime(formatInternetDateTime(now)), now);
}

TEST(Fnv1a64, MatchesThePublishedVectors) {
  // Empty input returns the offset basis untouched.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace mb
