/*
 * Builds process identities from /proc text. The stat file gives state and start ticks, the status
 * file the real uid, and the exe link the path; ProcessRecord::read joins the first two, and
 * ProcessIdentity::read adds the third between two looks at the start time. The JSON pair carries
 * an identity through the session file, where matchesRunningProcess can later compare it with the
 * live process.
 */
#include "vpn/process_identity.h"

#include <time.h>
#include <unistd.h>

#include <charconv>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/unicode.h"
#include "vpn/internal.h"

namespace mb::vpn {
namespace {

// /proc/<pid>/stat and /proc/<pid>/status are well under this size; a larger
// answer is not one the kernel writes.
constexpr std::size_t kMaxProcFileBytes = 16384;
// The longest executable path read, as the kernel's PATH_MAX.
constexpr std::size_t kMaxExecutableBytes = 4096;
// starttime is field 22 of /proc/<pid>/stat; the state, field 3, is the
// first after the name.
constexpr int kStartTimeField = 22;

// A process can end between any two reads, so a failed read is an ordinary empty result here, not
// an error.
std::optional<std::string> readProc(std::int32_t pid, const char* file) {
  try {
    return readFileBounded("/proc/" + std::to_string(pid) + "/" + file, kMaxProcFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12x" stops early and fails, and a number too large for T
  // sets ec.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The real uid: the first number of the "Uid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> realUid(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string_view::npos) return std::nullopt;
      line.remove_prefix(first);
      const std::size_t stop = line.find_first_of(" \t");
      std::uint32_t uid = 0;
      // For "Uid:\t1000\t0\t0\t0" the line is now "1000\t0\t0\t0" and stop is 4, so 1000 is
      // parsed. With no blank left, stop is npos and substr takes the rest.
      if (!parseNumber(line.substr(0, stop), uid)) return std::nullopt;
      return uid;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcStat> readStat(std::int32_t pid) {
  const std::optional<std::string> text = readProc(pid, "stat");
  if (!text) return std::nullopt;
  return parseProcStat(*text);
}

long clockTicksPerSecond() {
  // Asked once and kept. The fallback keeps the value above zero, since callers divide by it.
  static const long ticks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // In "7 (a) b) S 1" the name is "a) b"; counting from the first ')' would take "b)" for the
  // state.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields from 3 on, separated by single blanks.
  int field = 2;
  ProcStat stat;
  bool haveStart = false;
  std::size_t at = 0;
  while (at < rest.size() && !haveStart) {
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n')) ++at;
    if (at >= rest.size()) break;
    std::size_t end = rest.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view word = rest.substr(at, end - at);
    // Counting starts at 2, the name's field, so the first word after it becomes field 3.
    ++field;
    if (field == 3) {
      if (word.size() != 1) return std::nullopt;
      stat.state = word[0];
    } else if (field == kStartTimeField) {
      if (!parseNumber(word, stat.startTicks)) return std::nullopt;
      haveStart = true;
    }
    at = end;
  }
  if (!haveStart || stat.state == 0) return std::nullopt;
  return stat;
}

std::optional<ProcessRecord> ProcessRecord::read(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<ProcStat> stat = readStat(pid);
  // A zombie keeps its /proc entry until it is reaped, so a readable stat alone does not mean a
  // running process.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  const std::optional<std::string> status = readProc(pid, "status");
  const std::optional<std::uint32_t> uid = status ? realUid(*status) : std::nullopt;
  if (!uid) return std::nullopt;
  return ProcessRecord{pid, *uid, stat->startTicks};
}

std::uint64_t ticksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // As the kernel converts a start time: whole ticks, rounded down.
  const auto ticks = static_cast<std::uint64_t>(clockTicksPerSecond());
  // At 100 ticks a second, 12.345 s gives 1200 + 345000000 / 10000000 = 1234 ticks.
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / ticks);
}

ProcessIdentity ProcessIdentity::read(std::int32_t pid) {
  const std::optional<ProcessRecord> before = ProcessRecord::read(pid);
  if (!before) throw AppError(kProcessIdentityFailed);

  char link[kMaxExecutableBytes] = {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating zero, so the path's length comes from n.
  const ssize_t n = ::readlink(exe.c_str(), link, sizeof link);
  if (n < 1) throw AppError(kExecutableIdentityFailed);

  // The same process throughout: a pid reused between the reads would show
  // another start time.
  const std::optional<ProcStat> after = readStat(pid);
  // This second look must follow the readlink: only then do equal start ticks show that uid and
  // path belong to one process.
  if (!after || after->startTicks != before->startTicks || after->state == 'Z' || after->state == 'X') {
    throw AppError(kProcessIdentityFailed);
  }

  const auto ticks = static_cast<std::uint64_t>(clockTicksPerSecond());
  ProcessIdentity identity;
  identity.pid = pid;
  identity.uid = before->uid;
  identity.startedSeconds = before->startTicks / ticks;
  // At 100 ticks a second, 12345 ticks become 123 seconds and 45 * 10000 = 450000 microseconds.
  identity.startedMicroseconds = (before->startTicks % ticks) * (1000000 / ticks);
  std::string_view path(link, static_cast<std::size_t>(n));
  path = path.substr(0, path.find('\0'));
  identity.executable = replaceInvalidUtf8(path);
  return identity;
}

bool ProcessIdentity::matchesRunningProcess() const {
  try {
    // read throws once the process has gone, which the catch turns into false; a reused pid shows
    // up as an unequal start time.
    return read(pid) == *this;
  } catch (...) {
    return false;
  }
}

Json toJson(const ProcessIdentity& identity) {
  return Json{{"pid", identity.pid},
              {"uid", identity.uid},
              {"startedSeconds", identity.startedSeconds},
              {"startedMicroseconds", identity.startedMicroseconds},
              {"executable", identity.executable}};
}

// Checks types and ranges only: a pid of 2147483648 is refused, but 0 or -1 passes, and
// readPrivate turns those away.
ProcessIdentity identityFromJson(const Json& json) {
  if (!json.is_object()) throw JsonSyntaxError();
  ProcessIdentity identity;
  identity.pid = detail::integerField<std::int32_t>(json, "pid");
  identity.uid = detail::integerField<std::uint32_t>(json, "uid");
  identity.startedSeconds = detail::integerField<std::uint64_t>(json, "startedSeconds");
  identity.startedMicroseconds = detail::integerField<std::uint64_t>(json, "startedMicroseconds");
  identity.executable = detail::stringField(json, "executable");
  return identity;
}

}  // namespace mb::vpn
