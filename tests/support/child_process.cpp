/*
 * Forks child processes and gathers their output through pipes. runProcess executes a program and
 * serves its input and output in one poll loop, while textFromChild runs a function in the fork
 * and textWithinAddressSpace adds a memory limit to that. In each, the parent closes its copy of
 * the write end before reading, since end of file comes only once all writers are gone, and it
 * reaps the child after the output ends.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace mb::test {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::optional<std::string>& input) {
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps stray pipe ends out of the program; a leftover write end of its own input
  // would keep it from ever seeing end of file. The dup2 copies on 0, 1 and 2 do not inherit the
  // flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  if (input) {
    // A child that stops reading must not end the test through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (input) ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // putenv keeps the pointer rather than a copy, which works because env stays alive until
    // execv. Only the child's environment changes.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::size_t written = 0;
  // Writes must not block: with a large input, parent and child could otherwise each wait for the
  // other to drain a full pipe.
  if (input) {
    ::close(in[0]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    if (input->empty()) ::close(std::exchange(in[1], -1));
  }
  ProcessResult result;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the output pipes only, so unfinished input does not keep the loop going.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, fds[2].fd >= 0 ? 3 : 2, -1) < 0) continue;
    // Any event counts, including an error after the child closed its input; the write then fails
    // and the pipe is closed.
    if (fds[2].fd >= 0 && fds[2].revents) {
      const ssize_t n = ::write(fds[2].fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A full pipe or an interrupted call keeps the rest for a later round: if 65536 of 100000
      // bytes went out, the next write offers 34464.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 3 gives 3, and death by signal 11 gives 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string textFromChild(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // Reads to the end before waitpid, as a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The number is the raw wait status, so _exit(2) reads as "child status 512".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
  return text;
}

std::string textWithinAddressSpace(std::uint64_t room, const std::function<std::string()>& body) {
  return textFromChild([&] {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    // The first field is the total mapped size in pages: 50000 pages of 4096 bytes and a room of
    // 1048576 give a limit of 205848576 bytes.
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * ::sysconf(_SC_PAGESIZE) + room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    return body();
  });
}

std::string marrowbyExecutable() { return std::string(MB_BINARY_DIR) + "/Marrowby.app/Contents/MacOS/Marrowby"; }

std::string exitedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

bool anyProcessNames(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only directories with all-digit names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    // Arguments are separated by NUL bytes, so the path must lie within one argument. A process
    // that vanishes during the scan reads as empty text.
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

}  // namespace mb::test
