#include "vpn/caller_lookup.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace mb::vpn {
namespace {

// setfsuid and setfsgid change nothing when given an invalid id, and answer
// the current one: the only way to read them.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
// getpwuid_r's first buffer, doubled while too small up to the last bound:
// an account entry is a line of /etc/passwd or its NSS equal.
constexpr std::size_t kFirstAccountBuffer = 4096;
constexpr std::size_t kMaxAccountBuffer = 1 << 20;
// getgrouplist's first room; it asks for more when the user is in more
// groups, up to the kernel's own bound.
constexpr int kFirstGroupCount = 64;
constexpr int kMaxGroupCount = NGROUPS_MAX;

uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(kNoUid)); }
gid_t currentFsgid() { return static_cast<gid_t>(::setfsgid(kNoGid)); }

// The groups a user's files are judged with: the account's own group and
// every group it is a member of.
struct Account {
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Account> accountOf(uid_t uid) {
  std::vector<char> buffer(kFirstAccountBuffer);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxAccountBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    break;
  }
  Account account{.gid = entry.pw_gid, .groups = {}};
  int room = kFirstGroupCount;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(room));
    int count = room;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) >= 0) {
      account.groups.resize(static_cast<std::size_t>(count));
      return account;
    }
    if (count <= room || count > kMaxGroupCount) return std::nullopt;
    room = count;
  }
}

// While it lives, this thread judges paths with the caller's file-system
// identity: its fsuid (which also drops root's file capabilities), its
// fsgid and its groups. The process's own come back when it ends. Raw
// setgroups calls change this thread alone, where glibc's would change every
// thread's.
class CallerRights {
 public:
  CallerRights(uid_t uid, const Account& account) : fsuid_(currentFsuid()), fsgid_(currentFsgid()) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, groups_.data()) != count) return;
    if (::syscall(SYS_setgroups, static_cast<long>(account.groups.size()), account.groups.data()) != 0) return;
    groupsTaken_ = true;
    ::setfsgid(account.gid);
    ::setfsuid(uid);
    // Neither call reports a refusal: read the identity back.
    taken_ = currentFsgid() == account.gid && currentFsuid() == uid;
  }
  // A thread left with another user's rights would act as neither: a
  // failure to give them back ends the process.
  ~CallerRights() {
    ::setfsuid(fsuid_);
    ::setfsgid(fsgid_);
    if (currentFsuid() != fsuid_ || currentFsgid() != fsgid_) std::abort();
    if (groupsTaken_ && ::syscall(SYS_setgroups, static_cast<long>(groups_.size()), groups_.data()) != 0) {
      std::abort();
    }
  }
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

  bool taken() const { return taken_; }

 private:
  uid_t fsuid_;                // the thread's own, given back at the end
  gid_t fsgid_;                // likewise
  std::vector<gid_t> groups_;  // likewise
  bool groupsTaken_ = false;   // the caller's groups are in force
  bool taken_ = false;         // the whole identity is the caller's
};

UniqueFd lookUp(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<uid_t> helperCaller() {
  const char* named = std::getenv(kCallerVariable);
  if (::getuid() != 0 || named == nullptr) return ::getuid();
  const std::string_view text(named);
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || uid == kNoUid) return std::nullopt;
  return uid;
}

UniqueFd lookUpAs(uid_t caller, const std::filesystem::path& path) {
  // A process that is the caller already judges paths as the caller does.
  if (caller == ::geteuid()) return lookUp(path);
  const std::optional<Account> account = accountOf(caller);
  if (!account) return {};
  const CallerRights rights(caller, *account);
  if (!rights.taken()) return {};
  return lookUp(path);
}

}  // namespace mb::vpn
