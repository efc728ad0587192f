#include "base/core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/spawn.h"
#include "base/core/unique_fd.h"
#include "base/core/unicode.h"

extern char** environ;

namespace mb {
namespace {

// A failed tool's sentence is the start of what it wrote to standard error;
// 4 KiB holds every real message and keeps alerts readable.
constexpr std::size_t kStderrMessageBytes = 4096;
// A tool asked to stop with SIGTERM gets this long before SIGKILL: enough
// to restore what it changed, short enough not to hold up a quit.
constexpr std::chrono::milliseconds kKillGrace{2000};
// One read from a pipe; the pipes are as large.
constexpr std::size_t kReadChunk = 262144;
// Larger pipes mean fewer wake-ups for tools that write a lot.
constexpr int kPipeBytes = 1 << 20;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe2");
  ::fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);  // best effort: the limit may be lower
  return {Fd(fds[0]), Fd(fds[1])};
}

struct Child {
  pid_t pid = -1;
  Fd in;   // our end of the child's standard input, when piped
  Fd out;  // our end of standard output
  Fd err;  // our end of standard error
};

enum class Stdin { Inherit, Pipe, Null };

Child spawnChild(const std::string& path, const std::vector<std::string>& args, Stdin stdinMode,
                 bool ownProcessGroup, const std::vector<std::string>* environment) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  Pipe in;
  if (stdinMode == Stdin::Pipe) in = makePipe();

  SpawnFileActions actions;
  if (stdinMode == Stdin::Pipe) {
    posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), 0);
  } else if (stdinMode == Stdin::Null) {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  // Nothing of ours (web sockets, lock files) leaks into the tool.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  if (ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  posix_spawnattr_setflags(attributes.get(), flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Child child;
  int rc = posix_spawn(&child.pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                       environment ? envp.data() : environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), path);
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  if (stdinMode == Stdin::Pipe) {
    child.in = std::move(in.write);
    ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
  }
  return child;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throwErrno("waitpid");
  }
  return status;
}

// Drains stdout and stderr (and feeds stdin) in one poll loop so that no pipe
// can fill while another is being waited on. `stop` is asked before each poll
// round how long it may wait; a negative answer ends the loop early.
template <typename Deadline>
void pump(Child& child, std::string_view input, std::string& out, std::string& err,
          std::size_t cap, bool& overflow, Deadline&& nextWait) {
  std::size_t written = 0;
  if (child.in.get() >= 0 && input.empty()) child.in.reset();
  std::vector<char> storage(kReadChunk);
  char* buffer = storage.data();
  while (child.out.get() >= 0 || child.err.get() >= 0) {
    int waitMs = nextWait();
    if (waitMs == -2) return;
    pollfd fds[3];
    nfds_t n = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (child.out.get() >= 0) { outIndex = n; fds[n++] = {child.out.get(), POLLIN, 0}; }
    if (child.err.get() >= 0) { errIndex = n; fds[n++] = {child.err.get(), POLLIN, 0}; }
    if (child.in.get() >= 0) { inIndex = n; fds[n++] = {child.in.get(), POLLOUT, 0}; }
    int ready = ::poll(fds, n, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    if (inIndex >= 0 && fds[inIndex].revents) {
      ssize_t w = ::write(child.in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) child.in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        child.in.reset();  // EPIPE: the tool stopped reading; carry on
      }
    }
    auto drain = [&](int index, Fd& fd, std::string& sink) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t r = ::read(fd.get(), buffer, kReadChunk);
      if (r > 0) {
        std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
        sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
        if (static_cast<std::size_t>(r) > room) overflow = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outIndex, child.out, out);
    drain(errIndex, child.err, err);
  }
}

}  // namespace

std::string run(const std::string& path, const std::vector<std::string>& args,
                std::optional<std::string> input) {
  Child child = spawnChild(path, args, input ? Stdin::Pipe : Stdin::Inherit,
                           /*ownProcessGroup=*/false, nullptr);
  std::string out, err;
  bool overflow = false;
  const std::string_view in = input ? std::string_view(*input) : std::string_view();
  try {
    pump(child, in, out, err, static_cast<std::size_t>(-1), overflow, [] { return -1; });
  } catch (...) {
    ::kill(child.pid, SIGKILL);
    waitForChild(child.pid);
    throw;
  }
  child.in.reset();
  const int status = waitForChild(child.pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return isValidUtf8(out) ? out : std::string();
  }
  std::string message = err.substr(0, kStderrMessageBytes);
  if (!isValidUtf8(message)) message = "System operation failed.";
  throw AppError(message);
}

BoundedRunResult runBounded(const std::string& path, const std::vector<std::string>& args,
                            const BoundedRunOptions& options) {
  using Clock = std::chrono::steady_clock;
  Child child = spawnChild(path, args, Stdin::Null, /*ownProcessGroup=*/true,
                           options.environment ? &*options.environment : nullptr);
  BoundedRunResult result;
  const auto start = Clock::now();
  auto termAt = start + options.timeout;
  std::optional<Clock::time_point> killAt;
  bool killed = false;
  auto escalate = [&] {
    if (!killAt) {
      ::kill(-child.pid, SIGTERM);
      killAt = Clock::now() + kKillGrace;
    }
  };
  auto nextWait = [&]() -> int {
    const auto now = Clock::now();
    if (result.outputTooLarge && !killAt) escalate();
    if (!killAt && now >= termAt) {
      result.timedOut = true;
      escalate();
    }
    if (killAt && now >= *killAt) {
      // The tool ignored SIGTERM, or a grandchild holds the pipe: stop
      // reading and make sure the whole group is gone.
      ::kill(-child.pid, SIGKILL);
      killed = true;
      return -2;
    }
    const auto until = killAt ? *killAt : termAt;
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
  };
  try {
    pump(child, {}, result.out, result.err, options.maxOutput, result.outputTooLarge, nextWait);
  } catch (...) {
    ::kill(-child.pid, SIGKILL);
    waitForChild(child.pid);
    throw;
  }
  // The pipes closed (or we gave up on them); the tool itself may still run
  // until its timer ends it.
  // A pidfd becomes readable when the tool exits, so the wait ends at once
  // rather than at the next poll tick.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(child.pid, &status, killed ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throwErrno("waitpid");
    if (r == child.pid) break;
    int waitMs = nextWait();
    if (waitMs == -2) continue;  // SIGKILL sent; the next wait blocks
    if (exited.get() >= 0) {
      pollfd fd{exited.get(), POLLIN, 0};
      ::poll(&fd, 1, waitMs);
    } else {
      ::poll(nullptr, 0, std::min(waitMs, 5));
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace mb
