/*
 * Runs a test body in a forked child with its own network and mount namespaces, and offers that
 * body a configured tunnel device and the kernel's counters. The child's verdict is one string
 * sent over a pipe; the parent gathers it under a deadline, reaps the child, and turns a crash or
 * time-out into a message of its own. Tunnel set-up and sysctl writes act on the caller's current
 * namespace, so they belong inside the body.
 */
#include "tests/packet/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "packet/mr_packet.h"
#include "tests/support/time_scale.h"

namespace mb::packet::test {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string run_in_netns(const std::function<std::string()>& body, std::chrono::seconds timeout) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  Fd reader{p[0]}, writer{p[1]};
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    std::string message;
    // Needs CAP_SYS_ADMIN. The mount tree is made private next, because a new mount namespace can
    // still share propagation with the old one and pass mounts back to it.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      message = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      message = std::string("mount: ") + std::strerror(errno);
    } else {
      try {
        message = body();
      } catch (const std::exception& e) {
        message = std::string("exception: ") + e.what();
      }
    }
    // The parent reads meanwhile, so a message larger than the pipe's buffer can drain. _exit
    // skips the exit handlers and stdio buffers inherited from the parent.
    if (::write(writer.fd, message.data(), message.size()) < 0) _exit(3);
    _exit(message.empty() ? 0 : 1);
  }
  ::close(writer.fd);
  // The reader sees end of file only once no write end is open, so the parent drops its own; -1
  // keeps the destructor from closing that number again.
  writer.fd = -1;
  std::string message;
  const long long bound_ms = mb::test::scaled(timeout).count();
  long long deadline = now_ms() + bound_ms;
  bool timed_out = false;
  for (;;) {
    // Recomputed on every pass, so signals and partial messages do not extend the deadline.
    long long left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{reader.fd, POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(reader.fd, buf, sizeof buf);
    if (n <= 0) break;
    message.append(buf, static_cast<size_t>(n));
  }
  // Killed before the wait, since waitpid has no time limit and would hang on a stuck child.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return "timed out after " + std::to_string(bound_ms / 1000) + " s: " + message;
  if (WIFSIGNALED(status)) return "child died with signal " + std::to_string(WTERMSIG(status)) + " " + message;
  if (WEXITSTATUS(status) != 0 && message.empty()) return "child exited with " + std::to_string(WEXITSTATUS(status));
  return message;
}

int run_program(const std::vector<std::string>& argv, std::string* output) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Copies made by dup2 lose close-on-exec, so descriptors 0 to 2 survive execv while the pipe's
    // original ends close.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(output ? p[1] : null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(p[1]);
  char buf[4096];
  ssize_t n;
  // Drained before waiting: a program that writes more than the pipe holds would otherwise block
  // and never exit.
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && output) output->append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_sysctl(const std::string& key, const std::string& value) {
  std::ofstream f("/proc/sys/" + key);
  f << value;
  // Forces the write now, so that a value the kernel refuses shows in the stream state returned
  // below.
  f.flush();
  return static_cast<bool>(f);
}

namespace {

// Brings lo and the device up with MTU 1280 and routes the test nets into it.
bool configure_tun(const std::string& name, std::string* error) {
  const std::string ip = "/sbin/ip";
  // The order matters: a route's src address must already be assigned. nodad makes the IPv6
  // address usable at once instead of after duplicate address detection.
  std::vector<std::vector<std::string>> steps = {
      {ip, "link", "set", "lo", "up"},
      {ip, "addr", "add", std::string(kTunAddress4) + "/32", "dev", name},
      {ip, "link", "set", "dev", name, "mtu", "1280", "txqueuelen", "4096", "up"},
      {ip, "-6", "addr", "add", std::string(kTunAddress6) + "/128", "dev", name, "nodad"},
      {ip, "route", "add", "10.77.0.0/16", "dev", name, "src", kTunAddress4},
      {ip, "-6", "route", "add", "fd00:77::/64", "dev", name, "src", kTunAddress6},
  };
  write_sysctl("net/ipv4/conf/all/rp_filter", "0");
  for (const auto& s : steps) {
    if (run_program(s) != 0) {
      *error = "set-up step failed:";
      for (const auto& w : s) *error += " " + w;
      return false;
    }
  }
  return true;
}

}  // namespace

int open_configured_tun(std::string* name, std::string* error) {
  char buf[64];
  int fd = mr_tun_open(buf, sizeof buf);
  if (fd < 0) {
    *error = std::string("mr_tun_open: ") + std::strerror(errno);
    return -1;
  }
  *name = buf;
  if (!configure_tun(*name, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

mr_tun_io* open_configured_tun_io(std::string* name, std::string* error) {
  char buf[64];
  mr_tun_io* io = mr_tun_io_open(buf, sizeof buf);
  if (!io) {
    *error = std::string("mr_tun_io_open: ") + std::strerror(errno);
    return nullptr;
  }
  *name = buf;
  if (!configure_tun(*name, error)) {
    mr_tun_io_close(io);
    return nullptr;
  }
  return io;
}

std::map<std::string, long long> kernel_counters() {
  std::map<std::string, long long> out;
  {
    std::ifstream f("/proc/net/snmp");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
      // A line of names is followed by a line of values with the same prefix: "Tcp: InSegs" over
      // "Tcp: 12" gives out["Tcp.InSegs"] = 12 once the colon is popped.
      std::istringstream a(names), b(values);
      std::string prefix, prefix2, key;
      a >> prefix;
      b >> prefix2;
      prefix.pop_back();
      long long v;
      while (a >> key && b >> v) out[prefix + "." + key] = v;
    }
  }
  std::ifstream f6("/proc/net/snmp6");
  std::string key;
  long long v;
  while (f6 >> key >> v) out[key] = v;
  return out;
}

std::string kernel_error_counters() {
  auto c = kernel_counters();
  std::string bad;
  // Not Tcp.InErrs: it also counts the challenge ACK the kernel sends for a
  // SYN-ACK repeated after its own ACK was delayed, which is no packet error.
  for (const char* k : {"Ip.InHdrErrors", "Udp.InCsumErrors", "Tcp.InCsumErrors", "Ip6InHdrErrors",
                        "Udp6InCsumErrors"}) {
    // operator[] inserts 0 for a name the kernel does not list, so a missing counter passes.
    if (c[k] != 0) bad += std::string(k) + "=" + std::to_string(c[k]) + " ";
  }
  return bad;
}

}  // namespace mb::packet::test
