// Internet date-times: the RFC 3339 profile of ISO 8601 that the school
// snapshot, the settings, the update log and the release manifest use,
// such as 2024-05-01T08:00:00Z or 2024-05-01T16:00:00.250+08:00.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mb {

using SystemTime = std::chrono::system_clock::time_point;

// Parses a full date, "T", a time with colons and a zone ("Z" or a
// colon-separated offset such as "+08:00"), with or without fractional
// seconds. Upper case only, no leap seconds, no missing fields; the date must
// exist. Fractions finer than the clock's resolution are truncated.
std::optional<SystemTime> parseInternetDateTime(std::string_view text);

// The same form in UTC with whole seconds, for example
// "2026-01-31T08:00:00Z"; the fraction is dropped (rounded down).
std::string formatInternetDateTime(SystemTime time);

}  // namespace mb
