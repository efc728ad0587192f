// The session file and process identities against real processes and real
// files: every check of the reader in its order, for the app's own read (as
// an ordinary user) and for the root helper's read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/core/unique_fd.h"
#include "proxy/node.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"
#include "vpn/process_identity.h"
#include "vpn/session_file.h"

namespace mb::vpn {
namespace {

namespace fs = std::filesystem;

// Runs the session file's writer and reader, and the process identities they rely on, against
// forked processes and files with real owners and modes. A Caller supplies a live process,
// ProcessIdentity::read describes it, sessionFor puts that identity into a configuration, and
// writeSessionFile stores it under a chosen owner. readPrivate then reads it, with false for the
// app's rules and true for the root helper's, often inside errorAs, which switches user in a
// child. The test process has to be root, because it changes owners, switches users and creates
// device nodes.
constexpr uid_t kNobody = 65534;

// Wall-clock seconds with a fraction, the unit of createdAt, so now() - 299 stands for a file
// written 299 seconds ago.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A complete node that passes validation. The tests compare it after a round trip, or spoil one
// field of it to see the refusal.
proxy::ProxyNode shadowsocksNode() {
  proxy::ProxyNode node;
  node.id = "n1";
  node.name = "Node one";
  node.type = "ss";
  node.server = "203.0.113.5";
  node.port = 8388;
  node.cipher = "chacha20-ietf-poly1305";
  node.password = "pw";
  return node;
}

// A child of this test process (so it runs this very executable) as an
// ordinary user, or as `uid`, in the folder `cwd` if one is given; ended and
// reaped by pid.
class Caller {
 public:
  // Returns once the child has changed folder and user. The child writes its byte after those
  // steps and the parent blocks until it arrives, so an identity read afterwards shows the final
  // uid. If a step fails the child exits without writing, and the parent's read returns 0 and
  // fails the expectation.
  explicit Caller(uid_t uid = kNobody, const fs::path& cwd = {}) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The folder is entered while the child is still root, so one that is closed to `uid` can be
      // used too.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(1);
      // The group goes first: once setuid has given up root, setgid to another group would be
      // refused.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      // pause returns after a handled signal, so the loop keeps the child alive until it is
      // killed.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Caller() { stop(); }
  void stop() {
    // The guard makes a second stop, such as the destructor's after an explicit one, do nothing.
    // It also keeps -1 away from kill, where it would mean every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The sentence `read` fails with when run as `uid` in a child ("" on success).
std::string errorAs(uid_t uid, const std::function<void()>& read) {
  // A child is needed because a process that drops from root to an ordinary user cannot go back.
  // For uid 0 no switch is made and the read runs as the test's own user.
  const std::string text = test::textFromChild([&] {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    return test::errorOf(read);
  });
  // Text with this prefix reports how the child ended, not a sentence from `read`, so it must not
  // pass for an error under test.
  EXPECT_FALSE(text.starts_with("child status ")) << text;
  return text;
}

// A session file of `owner`, mode 0600, from a configuration as JSON.
void writeSessionFile(const fs::path& path, const Json& json, uid_t owner, const std::string& padding = "") {
  // The padding follows the JSON, so a test can set the file's size exactly without changing what
  // it says. Mode and owner are set explicitly, whatever the umask and the test's own user would
  // give.
  test::writeFile(path, writeJson(json) + padding);
  fs::permissions(path, fs::perms(0600));
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// The default time is evaluated at each call, so a session built without one is fresh. The token
// is 64 lower-case hex digits, the form the reader accepts.
Json sessionFor(const ProcessIdentity& parent, double createdAt = now()) {
  HelperConfiguration configuration;
  configuration.token = std::string(64, 'a');
  configuration.parent = parent;
  configuration.createdAt = createdAt;
  configuration.node = shadowsocksNode();
  return toJson(configuration);
}

TEST(ProcessIdentity, DescribesARunningProcessUntilItEnds) {
  Caller caller;
  const ProcessIdentity identity = ProcessIdentity::read(caller.pid());
  EXPECT_EQ(identity.pid, caller.pid());
  EXPECT_EQ(identity.uid, kNobody);
  // The child was forked without an exec, so its executable is the test's own.
  EXPECT_EQ(identity.executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(identity.matchesRunningProcess());
  // Boot-relative start time: the kernel's ticks, never a date.
  const std::string stat = test::readFile("/proc/" + std::to_string(caller.pid()) + "/stat");
  const auto ticks = parseProcStat(stat)->startTicks;
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(identity.startedSeconds, ticks / hz);
  // With 100 ticks a second, 98765 ticks give 987 seconds and a remainder of 65, which is 65 *
  // 10000 = 650000 microseconds.
  EXPECT_EQ(identity.startedMicroseconds, (ticks % hz) * (1000000 / hz));
  // stop also reaps the child, so its /proc entry is gone and both the match and a new read must
  // fail.
  caller.stop();
  EXPECT_FALSE(identity.matchesRunningProcess());
  EXPECT_EQ(test::errorOf([&] { ProcessIdentity::read(identity.pid); }),
            "The app process identity could not be verified.");
}

TEST(ProcessIdentity, AProcessThatExecsAnotherProgramIsNoLongerTheSame) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    char c;
    (void)!::read(go[0], &c, 1);
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ::close(go[0]);
  // The child is still blocked on the pipe, so this records it before its exec. Closing the write
  // end below gives it end of file and lets it go on.
  const ProcessIdentity before = ProcessIdentity::read(child);
  ::close(go[1]);
  // The exec happens some time after the pipe closes, so the identity is polled until the
  // executable changes.
  test::pollUntil([&] { return ProcessIdentity::read(child).executable != before.executable; },
                  std::chrono::seconds(2), std::chrono::milliseconds(10));
  const ProcessIdentity after = ProcessIdentity::read(child);
  // An exec keeps the pid and the start time. The executable path is what tells the two programs
  // apart.
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.startedSeconds, before.startedSeconds);
  EXPECT_EQ(after.executable, "/usr/bin/sleep");
  EXPECT_FALSE(before.matchesRunningProcess());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessIdentity, AZombieIsNotARunningProcess) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT leaves the exited child as a zombie, so its /proc entry still exists during the read.
  // The waitpid below reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_EQ(test::errorOf([&] { ProcessIdentity::read(child); }), "The app process identity could not be verified.");
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(test::errorOf([&] { ProcessIdentity::read(0); }), "The app process identity could not be verified.");
}

// The name in parentheses may itself hold spaces and parentheses: in "42 (a) b) Z (c) R", parsing
// from the first ")" would find b, while the last gives R. The start time is field 22, counting
// the pid as 1 and the state as 3. In the third row 1 to 18 fill fields 4 to 21, so the start is
// the 7 after them.
TEST(ProcessIdentity, ReadsTheStatLineFromTheLastParenthesis) {
  struct Case {
    std::string text;
    char state;
    std::uint64_t start;
  } cases[] = {
      {"42 (sleep) S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 98765 5000 100\n", 'S', 98765},
      {"42 (a) b) Z (c) R 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 123 5000\n", 'R', 123},
      {"42 (x y) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 7\n", 'Z', 7},
  };
  for (const Case& c : cases) {
    const auto stat = parseProcStat(c.text);
    ASSERT_TRUE(stat.has_value()) << c.text;
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->startTicks, c.start);
  }
  // In turn: no text, no parentheses, too few fields, and a start time that is not a number.
  for (const char* bad : {"", "42 sleep S 1", "42 (sleep) S 1 2", "42 (s) S 1 42 42 0 -1 4 1 0 0 0 0 0 0 0 20 0 1 0 x1 5"}) {
    EXPECT_FALSE(parseProcStat(bad).has_value()) << bad;
  }
}

TEST(SessionFile, IsWrittenPrivatelyWithAFreshToken) {
  test::TempDir dir;
  const fs::path file = dir / "state" / "vpn-runtime" / "session.json";
  // Neither parent folder exists yet, so writeSession has to create them, the last one with mode
  // 0700.
  const HelperConfiguration first = writeSession(file, shadowsocksNode());
  EXPECT_EQ(test::mode(file.parent_path()), 0700u);
  EXPECT_EQ(test::mode(file), 0600u);
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.parent, ProcessIdentity::read(::getpid()));
  // The bytes are parsed directly because the writer here is the root test process, and
  // readPrivate refuses a session whose app is uid 0.
  const HelperConfiguration read = configurationFromBytes(test::readFile(file));
  EXPECT_EQ(read.token, first.token);
  EXPECT_EQ(read.createdAt, first.createdAt);
  EXPECT_EQ(read.node, shadowsocksNode());
  EXPECT_NE(writeSession(file, shadowsocksNode()).token, first.token);
}

// The app's own read, as an ordinary user.
TEST(SessionFile, TheAppReadRefusesEveryUnsafeOrInvalidFile) {
  Caller app;
  const ProcessIdentity parent = ProcessIdentity::read(app.pid());
  test::TempDir dir;
  // The reads run as kNobody, so the folder must belong to that user for the file to be reachable.
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  const fs::path file = dir / "session.json";

  const Json good = sessionFor(parent);
  // Used to pad to the size limit: 65536 - goodSize spaces make a file of exactly 65536 bytes, the
  // largest accepted, and one more space is refused.
  const std::size_t goodSize = writeJson(good).size();
  // This and withParent change one key in a copy of the good session, so a refusal can be put down
  // to that key.
  auto with = [&](const char* key, Json value) {
    Json json = good;
    json[key] = std::move(value);
    return json;
  };
  auto withParent = [&](const char* key, Json value) {
    Json json = good;
    json["parent"][key] = std::move(value);
    return json;
  };
  Json extra = good;
  extra["unknown"] = {1, 2};
  Json missing = good;
  missing.erase("createdAt");
  Json badNode = good;
  badNode["node"]["type"] = "socks5";

  // The sentences as the user reads them.
  const std::string notPrivate = "The VPN configuration is not a private regular file.";
  // The answer for a path that is missing or is a symbolic link. notPrivate is for a file that is
  // there but has the wrong kind, mode, link count or size.
  const std::string notOpened = "The private VPN configuration could not be opened.";
  const std::string invalid = "Invalid VPN helper configuration.";
  // `arrange` runs in the root test process just before the read, and an empty `error` means the
  // read must succeed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a valid file", [&] { writeSessionFile(file, good, kNobody); }, ""},
      {"extra keys", [&] { writeSessionFile(file, extra, kNobody); }, ""},
      {"exactly 65536 bytes", [&] { writeSessionFile(file, good, kNobody, std::string(65536 - goodSize, ' ')); }, ""},
      {"65537 bytes", [&] { writeSessionFile(file, good, kNobody, std::string(65537 - goodSize, ' ')); },
       notPrivate},
      {"empty", [&] { writeSessionFile(file, good, kNobody); test::writeFile(file, ""); }, notPrivate},
      {"mode 0644", [&] { writeSessionFile(file, good, kNobody); fs::permissions(file, fs::perms(0644)); },
       notPrivate},
      {"mode 0400", [&] { writeSessionFile(file, good, kNobody); fs::permissions(file, fs::perms(0400)); },
       notPrivate},
      {"a second hard link", [&] { writeSessionFile(file, good, kNobody); fs::create_hard_link(file, dir / "link"); },
       notPrivate},
      {"a symbolic link to a valid file",
       [&] { writeSessionFile(dir / "real.json", good, kNobody); fs::create_symlink(dir / "real.json", file); },
       notOpened},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0); },
       notPrivate},
      {"missing", [] {}, notOpened},
      {"upper-case token", [&] { writeSessionFile(file, with("token", std::string(64, 'A')), kNobody); }, invalid},
      {"63-digit token", [&] { writeSessionFile(file, with("token", std::string(63, 'a')), kNobody); }, invalid},
      {"65-digit token", [&] { writeSessionFile(file, with("token", std::string(65, 'a')), kNobody); }, invalid},
      {"version 2", [&] { writeSessionFile(file, with("version", 2), kNobody); }, invalid},
      {"pid 1", [&] { writeSessionFile(file, withParent("pid", 1), kNobody); }, invalid},
      {"empty executable", [&] { writeSessionFile(file, withParent("executable", ""), kNobody); }, invalid},
      {"uid not the owner", [&] { writeSessionFile(file, withParent("uid", 1000), kNobody); }, invalid},
      {"missing createdAt", [&] { writeSessionFile(file, missing, kNobody); },
       "The data couldn't be read because it isn't in the correct format."},
      {"a fractional pid", [&] { writeSessionFile(file, withParent("pid", 42.5), kNobody); },
       "The data couldn't be read because it isn't in the correct format."},
      {"an unusable node", [&] { writeSessionFile(file, badNode, kNobody); }, "Unsupported proxy protocol"},
  };
  for (const Case& c : cases) {
    // Leftovers would spoil the next case: "missing" arranges nothing and relies on an empty
    // folder, and it comes right after the FIFO.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    c.arrange();
    EXPECT_EQ(errorAs(kNobody, [&] { readPrivate(file, false); }), c.error) << c.name;
  }
  // Another user's file, read by a third (root can open it).
  writeSessionFile(file, withParent("uid", 1000), 1000);
  // The parent's uid agrees with the file's owner, 1000, so what remains to refuse is that the
  // reader, root, is not that owner.
  EXPECT_EQ(test::errorOf([&] { readPrivate(file, false); }), "The VPN configuration has a different owner.");
  // Root's file: uid 0 is never a valid app.
  writeSessionFile(file, withParent("uid", 0), 0);
  // Reader, owner and parent uid are all 0 here, so the ownership checks agree and the refusal
  // comes from uid 0 itself.
  EXPECT_EQ(test::errorOf([&] { readPrivate(file, false); }), invalid);
}

// The root helper's read: a live caller running this very executable, a
// recent file, and root.
TEST(SessionFile, TheHelperReadAuthenticatesItsCaller) {
  Caller app;
  const ProcessIdentity parent = ProcessIdentity::read(app.pid());
  test::TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  const fs::path file = dir / "session.json";
  Caller other;
  // Taken while `other` is alive and used at the end, after it has been stopped. It is a different
  // process from sleeperPid below.
  ProcessIdentity sleeper = ProcessIdentity::read(other.pid());

  // The times are fixed when the table is built, so ages only grow until the read: 300 seconds ago
  // is then just over the bound, while 301 seconds ahead stays over it if the read follows within
  // a second.
  struct Case {
    const char* name;
    Json json;
    uid_t reader;
    std::string error;
  } cases[] = {
      {"a fresh file", sessionFor(parent), 0, ""},
      // A second either side of the 300 s bound: the read runs in a forked
      // child, which a loaded machine (sanitizers, a parallel test run) can
      // start a good fraction of a second later.
      {"written 299 seconds ago", sessionFor(parent, now() - 299), 0, ""},
      {"written 300 seconds ago", sessionFor(parent, now() - 300), 0,
       "The VPN helper's caller could not be authenticated."},
      {"dated 301 seconds ahead", sessionFor(parent, now() + 301), 0,
       "The VPN helper's caller could not be authenticated."},
      {"read by an ordinary user", sessionFor(parent), kNobody, kCallerUnauthenticated},
  };
  for (const Case& c : cases) {
    writeSessionFile(file, c.json, kNobody);
    EXPECT_EQ(errorAs(c.reader, [&] { readPrivate(file, true); }), c.error) << c.name;
  }

  // Another start time for the same pid, or a caller that has gone.
  ProcessIdentity restarted = parent;
  // The pid is alive and the rest is true, so one second's difference must be enough. A pid alone
  // could belong to a later process that was given the same number.
  restarted.startedSeconds += 1;
  writeSessionFile(file, sessionFor(restarted), kNobody);
  EXPECT_EQ(test::errorOf([&] { readPrivate(file, true); }), "The VPN helper's caller could not be authenticated.");

  // A live caller running another program.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t sleeperPid = ::fork();
  if (sleeperPid == 0) {
    // The sleeper runs as the file's owner, so its program is the one thing that differs from an
    // accepted caller.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    ::close(go[0]);
    ::close(go[1]);
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Until the exec is done the child still shows this test's executable and would count as a valid
  // caller, so its identity is taken after the change.
  test::pollUntil([&] { return ProcessIdentity::read(sleeperPid).executable == "/usr/bin/sleep"; },
                  std::chrono::seconds(2), std::chrono::milliseconds(10));
  // This identity is true of a running process in every field. It is refused because the program
  // is not the reader's own.
  writeSessionFile(file, sessionFor(ProcessIdentity::read(sleeperPid)), kNobody);
  EXPECT_EQ(test::errorOf([&] { readPrivate(file, true); }), "The VPN helper's caller could not be authenticated.");
  ::kill(sleeperPid, SIGKILL);
  ::waitpid(sleeperPid, nullptr, 0);

  writeSessionFile(file, sessionFor(sleeper), kNobody);
  // The session names a caller that was valid when the file was written, so its end is what causes
  // the refusal.
  other.stop();
  EXPECT_EQ(test::errorOf([&] { readPrivate(file, true); }), "The VPN helper's caller could not be authenticated.");
}

// The root helper's read of a path its caller named through pkexec: the path
// is looked up with the caller's rights, and whatever is not the caller's
// own answers as one absent path; no device or FIFO is opened.
TEST(SessionFile, TheHelperReadOpensOnlyItsCallersOwnFile) {
  Caller app;
  const Json good = sessionFor(ProcessIdentity::read(app.pid()));
  test::TempDir dir;
  // The caller must be able to pass through the top folder, so that the modes of the folders below
  // decide what it reaches.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path root = dir / "root";  // root's, 0700
  const fs::path user = dir / "user";  // the caller's, 0700
  const fs::path other = dir / "other";  // another user's, open to all
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0700));
  fs::create_directory(user);
  fs::permissions(user, fs::perms(0700));
  ASSERT_EQ(::chown(user.c_str(), kNobody, kNobody), 0);
  fs::create_directory(other);
  fs::permissions(other, fs::perms(0755));
  ASSERT_EQ(::chown(other.c_str(), 1000, 1000), 0);

  auto device = [](const fs::path& path, uid_t owner) {
    ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // the null device
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  writeSessionFile(root / "session.json", good, 0);
  // Not JSON, yet it must give the same sentence as an absent path. A parse error would tell the
  // caller that the file exists and what it holds.
  test::writeFile(root / "notjson", "secret");
  fs::permissions(root / "notjson", fs::perms(0600));
  device(root / "dev", 0);
  writeSessionFile(root / "users.json", good, kNobody);  // the caller's, but behind root's folder
  // A root process whose folder is in root's: the caller's own file there
  // is named through that process's link to it.
  fs::create_directory(root / "open");
  fs::permissions(root / "open", fs::perms(0755));
  writeSessionFile(root / "open/session.json", good, kNobody);
  // The /proc cwd link leads straight to the folder without walking through root's 0700 one.
  // Following it takes rights over the root process, which the caller lacks, while a lookup made
  // as root would reach the file.
  const Caller inRootsFolder(0, root / "open");
  const fs::path throughRootsProcess = fs::path("/proc") / std::to_string(inRootsFolder.pid()) / "cwd/session.json";
  Json othersSession = good;
  // The parent's uid matches the owner of this file, so the session is consistent in itself and is
  // refused because it belongs to someone other than the caller.
  othersSession["parent"]["uid"] = 1000;
  writeSessionFile(other / "session.json", othersSession, 1000);
  writeSessionFile(user / "session.json", good, kNobody);
  writeSessionFile(user / "open.json", good, kNobody);
  fs::permissions(user / "open.json", fs::perms(0644));
  device(user / "dev", kNobody);
  ASSERT_EQ(::mkfifo((user / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chown((user / "fifo").c_str(), kNobody, kNobody), 0);
  fs::create_symlink(user / "session.json", user / "link.json");
  // lchown changes the link itself where chown would follow it, so the link belongs to the caller
  // and is still refused.
  ASSERT_EQ(::lchown((user / "link.json").c_str(), kNobody, kNobody), 0);

  // Every device the caller names is watched for an open.
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // The watches are set before any of the reads and follow the file itself, so an open by a forked
  // child is recorded as well.
  for (const fs::path& node : {root / "dev", user / "dev", user / "fifo"}) {
    ASSERT_GE(::inotify_add_watch(watch.get(), node.c_str(), IN_OPEN), 0);
  }

  const std::string notOpened = "The private VPN configuration could not be opened.";
  const std::string notPrivate = "The VPN configuration is not a private regular file.";
  // callerUid becomes PKEXEC_UID, with "65534" naming kNobody. "65534x" must be refused as a
  // whole, not read as its leading number. notPrivate appears just for things the caller owns in
  // its own folder.
  struct Case {
    const char* name;
    fs::path path;
    const char* callerUid;
    std::string error;
  } cases[] = {
      {"the caller's own session", user / "session.json", "65534", ""},
      {"absent, in root's folder", root / "absent", "65534", notOpened},
      {"root's session file", root / "session.json", "65534", notOpened},
      {"root's file that is not JSON", root / "notjson", "65534", notOpened},
      {"root's folder", root, "65534", notOpened},
      {"root's device", root / "dev", "65534", notOpened},
      {"the caller's file behind root's folder", root / "users.json", "65534", notOpened},
      {"the caller's file through a root process's folder", throughRootsProcess, "65534", notOpened},
      {"another user's session file", other / "session.json", "65534", notOpened},
      {"the caller's file named by another caller", user / "session.json", "1000", notOpened},
      {"a caller that is no user id", user / "session.json", "65534x", notOpened},
      {"the caller's link to its own session", user / "link.json", "65534", notOpened},
      {"the caller's own device", user / "dev", "65534", notPrivate},
      {"the caller's own FIFO", user / "fifo", "65534", notPrivate},
      {"the caller's own file open to all", user / "open.json", "65534", notPrivate},
  };
  for (const Case& c : cases) {
    // The variable is set inside the child, so it ends with that child and does not reach the next
    // case or the test process.
    EXPECT_EQ(errorAs(0,
                      [&] {
                        ::setenv("PKEXEC_UID", c.callerUid, 1);
                        readPrivate(c.path, true);
                      }),
              c.error)
        << c.name;
  }
  char events[4096];
  // The descriptor does not block, so -1 means that no open was queued. A recorded event would
  // make read return its size.
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "a device or FIFO was opened";
}

}  // namespace
}  // namespace mb::vpn
