// The identity of one running process: pid, real uid, start time and
// executable. A pid alone is never trusted; two identities are the same
// process only when all five fields are equal.
//
// On Linux the start time counts from boot (the kernel's clock ticks since
// boot, split into seconds and microseconds), never from 1970: converting
// through the boot time would move with every step of the wall clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json_util.h"

namespace mb::vpn {

inline constexpr const char* kProcessIdentityFailed = "The app process identity could not be verified.";
inline constexpr const char* kExecutableIdentityFailed = "The app executable identity could not be verified.";

struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;                   // real user id
  std::uint64_t startedSeconds = 0;        // whole seconds since boot
  std::uint64_t startedMicroseconds = 0;   // the microseconds part
  std::string executable;                  // /proc/<pid>/exe as the kernel reports it

  bool operator==(const ProcessIdentity&) const = default;

  // The identity of a running process; a zombie, a missing process or an
  // unreadable record throws kProcessIdentityFailed, a missing executable
  // kExecutableIdentityFailed.
  static ProcessIdentity read(std::int32_t pid);
  // True when the recorded process still runs as the same process. Never throws.
  bool matchesRunningProcess() const;
};

Json toJson(const ProcessIdentity& identity);
// Strict: every key present with its exact type and range; throws AppError.
ProcessIdentity identityFromJson(const Json& json);

// What any user may read of a running process, another user's too (only its
// owner and root may read its executable): its real user and its start
// time. A process at the same pid with another start time is another process.
struct ProcessRecord {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;          // real user id
  std::uint64_t startTicks = 0;   // clock ticks after boot

  bool operator==(const ProcessRecord&) const = default;

  // The process at `pid` now; nothing when none runs there, it is a zombie,
  // or its record cannot be read. Never throws.
  static std::optional<ProcessRecord> read(std::int32_t pid);
};

// The clock ticks since boot now, on the clock that start times count (a
// process with a larger start time began after this call).
std::uint64_t ticksSinceBoot();

// The fields of /proc/<pid>/stat that identify a process.
struct ProcStat {
  char state = 0;                 // R, S, D, Z, X, ...
  std::uint64_t startTicks = 0;   // clock ticks after boot
};
// Parses /proc/<pid>/stat text: the name in parentheses may hold spaces and
// ')', so the fields are counted from the last ')'. Nothing on bad text.
std::optional<ProcStat> parseProcStat(std::string_view text);

}  // namespace mb::vpn
