#include "vpn/caller_lookup.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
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

// This thread's three capability sets, as capget reads them and capset
// writes them: two words of each.
struct Capabilities {
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> words{};

  bool anyEffective() const {
    for (const __user_cap_data_struct& word : words) {
      if (word.effective != 0) return true;
    }
    return false;
  }
  bool operator==(const Capabilities& other) const {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const __user_cap_data_struct& a = words[i];
      const __user_cap_data_struct& b = other.words[i];
      if (a.effective != b.effective || a.permitted != b.permitted || a.inheritable != b.inheritable) return false;
    }
    return true;
  }
};

// Raw calls on this thread alone (pid 0): the kernel keeps capabilities
// per thread.
std::optional<Capabilities> threadCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  Capabilities capabilities;
  if (::syscall(SYS_capget, &header, capabilities.words.data()) != 0) return std::nullopt;
  return capabilities;
}

bool setThreadCapabilities(const Capabilities& capabilities) {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  return ::syscall(SYS_capset, &header, capabilities.words.data()) == 0;
}

// The user a path is judged for, and the groups its files are judged with:
// the account's own group and every group it is a member of.
struct Account {
  uid_t uid = 0;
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
  Account account{.uid = uid, .gid = entry.pw_gid, .groups = {}};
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

// While it lives, this thread judges paths as a process of the caller's
// own would: with no effective capability and, unless the process is the
// caller already, with the caller's fsuid, fsgid and groups. The fsuid
// alone sets aside only root's file capabilities; CAP_SYS_PTRACE, say, would
// still follow /proc/<pid>/cwd and /proc/<pid>/root into any process's
// folders and mount namespace. The process's own come back when it ends.
// Raw setgroups and capset calls change this thread alone, where glibc's
// setgroups would change every thread's.
class CallerRights {
 public:
  // `account` empty: the process is the caller, and only sets aside its
  // capabilities and the group it may run with beyond its own.
  explicit CallerRights(const std::optional<Account>& account)
      : fsuid_(currentFsuid()), fsgid_(currentFsgid()), capabilities_(threadCapabilities()) {
    if (!capabilities_) return;
    if (account ? !takeIdentity(*account) : !takeOwnGroup()) return;
    // Set aside last: taking the ids needs CAP_SETUID and CAP_SETGID. The
    // permitted set stays, so that they can be raised again.
    Capabilities none = *capabilities_;
    for (__user_cap_data_struct& word : none.words) word.effective = 0;
    if (!setThreadCapabilities(none)) return;
    capabilitiesCleared_ = true;
    const std::optional<Capabilities> now = threadCapabilities();
    taken_ = now && !now->anyEffective();
  }
  // A thread left with another user's rights, or without its own
  // capabilities, would act as neither: a failure to give them back ends
  // the process.
  ~CallerRights() {
    // The capabilities first: giving the ids back needs CAP_SETUID and
    // CAP_SETGID.
    if (capabilitiesCleared_ && !setThreadCapabilities(*capabilities_)) std::abort();
    ::setfsuid(fsuid_);
    ::setfsgid(fsgid_);
    if (currentFsuid() != fsuid_ || currentFsgid() != fsgid_) std::abort();
    if (groupsTaken_ && ::syscall(SYS_setgroups, static_cast<long>(groups_.size()), groups_.data()) != 0) {
      std::abort();
    }
    if (!capabilities_) return;
    // An fsuid set back to root raises root's file capabilities again
    // wherever they are permitted, held before or not: the sets are set once
    // more where they differ, and must read back as they were.
    std::optional<Capabilities> now = threadCapabilities();
    if (now && *now != *capabilities_ && setThreadCapabilities(*capabilities_)) now = threadCapabilities();
    if (!now || *now != *capabilities_) std::abort();
  }
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;

  bool taken() const { return taken_; }

 private:
  // Takes the caller's groups, fsgid and fsuid; neither setfsgid nor
  // setfsuid reports a refusal, so the identity is read back.
  bool takeIdentity(const Account& account) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return false;
    groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, groups_.data()) != count) return false;
    if (::syscall(SYS_setgroups, static_cast<long>(account.groups.size()), account.groups.data()) != 0) return false;
    groupsTaken_ = true;
    ::setfsgid(account.gid);
    ::setfsuid(account.uid);
    return currentFsgid() == account.gid && currentFsuid() == account.uid;
  }

  // A set-group copy run by its caller judges paths with the copy's group:
  // the real group (its caller's own, which needs no right to take) instead.
  static bool takeOwnGroup() {
    ::setfsgid(::getgid());
    return currentFsgid() == ::getgid();
  }

  uid_t fsuid_;                               // the thread's own, given back at the end
  gid_t fsgid_;                               // likewise
  std::vector<gid_t> groups_;                 // likewise
  std::optional<Capabilities> capabilities_;  // likewise; empty when unreadable, and nothing is taken
  bool groupsTaken_ = false;                  // the caller's groups are in force
  bool capabilitiesCleared_ = false;          // the effective set is empty
  bool taken_ = false;                        // the whole identity is the caller's, with no capability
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
  std::optional<Account> account;
  if (caller == ::geteuid()) {
    // Root acting for root, and a process that is its caller with no
    // capability and its own group, judge paths as the caller does; a copy
    // given file capabilities or a set-group bit is the caller with more.
    const std::optional<Capabilities> held = threadCapabilities();
    if (caller == 0 || (held && !held->anyEffective() && ::getegid() == ::getgid())) return lookUp(path);
  } else {
    account = accountOf(caller);
    if (!account) return {};
  }
  const CallerRights rights(account);
  if (!rights.taken()) return {};
  return lookUp(path);
}

}  // namespace mb::vpn
