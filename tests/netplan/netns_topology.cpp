/*
 * Builds a small network out of kernel namespaces and takes it down again. The constructor records
 * the machine's state, forks a child to hold the gateway namespace, moves the calling process into
 * namespaces of its own, and then lays out links, addresses, default routes, the tunnel and
 * resolv.conf. The order is strict: the original namespaces must be opened before leaving them,
 * and the mounts made private before anything is mounted. The destructor returns to the original
 * namespaces and compares the machine's state with the first record. The ip helpers act on
 * whichever namespace the process is in at the time.
 */
#include "tests/netplan/netns_topology.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/core/subprocess.h"
#include "tests/support/files.h"

namespace mb::netplan::netns {
namespace {

// A failing command marks the test as failed but does not stop it; whatever the command printed is
// still returned.
std::string runChecked(const std::string& path, const std::vector<std::string>& args) {
  BoundedRunOptions options;
  BoundedRunResult result = runBounded(path, args, options);
  std::string command = path;
  for (const std::string& arg : args) command += " " + arg;
  EXPECT_EQ(result.exitStatus, 0) << command << ": " << result.err;
  return result.out;
}

}  // namespace

std::string ip(const std::vector<std::string>& args) { return runChecked("/sbin/ip", args); }

std::string ipIn(pid_t pid, const std::vector<std::string>& args) {
  // Only the network namespace is switched, through its file under /proc; ip then runs there with
  // the given arguments.
  std::vector<std::string> full{"--net=/proc/" + std::to_string(pid) + "/ns/net", "/sbin/ip"};
  full.insert(full.end(), args.begin(), args.end());
  return runChecked("/usr/bin/nsenter", full);
}

UniqueFd openTun(const std::string& name) {
  UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  struct ifreq request {};
  // A layer 3 device whose packets carry no extra header in front.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request starts zeroed and the last byte is never written, so the name stays terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (!tun || ::ioctl(tun.get(), TUNSETIFF, &request) != 0) throw std::runtime_error("cannot open the TUN device");
  // Must come before the link goes up, which is when the kernel would generate a link-local
  // address.
  ip({"link", "set", name, "addrgenmode", "none"});
  ip({"link", "set", name, "up"});
  return tun;
}

// Reads the current namespaces, so it describes the machine only before the constructor's unshare
// or after the destructor's setns.
std::string machineState() {
  return ip({"route"}) + ip({"-6", "route"}) + mb::test::readFile("/etc/resolv.conf");
}

Topology::Topology() {
  hostBefore_ = machineState();
  // Opened now because these paths name whatever namespace the process is in; after unshare they
  // would lead to the new ones.
  originalNet_.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  originalMnt_.reset(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!originalNet_ || !originalMnt_) throw std::runtime_error("cannot open the original namespaces");

  // The gateway namespace, held by a child that only waits.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  gateway_ = ::fork();
  if (gateway_ == 0) {
    // The child reports 1 for success or 0 for failure, then sleeps so that its namespace stays
    // alive.
    char byte = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has moved, so that its pid already stands for the new namespace when
  // gw0 is sent there. With the parent's write end closed, a dead child or a failed fork gives end
  // of file instead of a hang.
  bool gatewayReady = ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  if (!gatewayReady) throw std::runtime_error("cannot create the gateway namespace");

  // The host namespace: this process, with a private mount table so that
  // the bind mount below never reaches the machine.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) throw std::runtime_error("unshare");
  // A new mount namespace can still share mount events with the one it was copied from; this cuts
  // that link for the whole tree.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private");

  std::string gw = std::to_string(gateway_);
  ip({"link", "set", "lo", "up"});
  // The peer end is created directly in the gateway's namespace, named by the child's pid.
  ip({"link", "add", "eth0", "type", "veth", "peer", "name", "gw0", "netns", gw});
  // Static link-local addresses only: automatic ones appear asynchronously
  // and would make the before/after route dumps differ.
  ip({"link", "set", "eth0", "addrgenmode", "none"});
  ipIn(gateway_, {"link", "set", "gw0", "addrgenmode", "none"});
  ipIn(gateway_, {"link", "set", "lo", "up"});
  ipIn(gateway_, {"addr", "add", "192.0.2.1/24", "dev", "gw0"});
  ipIn(gateway_, {"addr", "add", "192.0.2.3/24", "dev", "gw0"});
  // nodad skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  ipIn(gateway_, {"-6", "addr", "add", "fe80::1/64", "dev", "gw0", "nodad"});
  // The server's address sits on the gateway's loopback, so the host reaches it through a route
  // and not on its own subnet.
  ipIn(gateway_, {"addr", "add", std::string(kServer) + "/32", "dev", "lo"});
  ipIn(gateway_, {"link", "set", "gw0", "up"});
  ip({"addr", "add", "192.0.2.2/24", "dev", "eth0"});
  ip({"-6", "addr", "add", "fe80::2/64", "dev", "eth0", "nodad"});
  ip({"link", "set", "eth0", "up"});
  // The default routes come after the addresses and the link, since the kernel refuses a gateway
  // that it can't reach.
  ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0", "proto", "dhcp", "metric", "100"});
  ip({"-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0", "proto", "dhcp", "metric", "100"});

  // The tunnel, held open so that it is up.
  tun_ = openTun(kTunnel);
  ip({"addr", "add", "10.64.0.2/32", "dev", kTunnel});

  // resolv.conf, bind-mounted as network namespaces and containers do.
  std::string resolv = (temp_.path() / "resolv.conf").string();
  mb::test::writeFile(resolv, kResolvConf);
  ::chmod(resolv.c_str(), 0644);
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot bind-mount resolv.conf");
  }
}

// Both namespaces must be re-entered before the final comparison, or it would read the test
// network. The temporary directory is a member, so it is removed only after this body has left the
// mount table that uses its file.
Topology::~Topology() {
  tun_.reset();
  if (gateway_ > 0) {
    ::kill(gateway_, SIGKILL);
    ::waitpid(gateway_, nullptr, 0);
  }
  // Back to the machine's namespaces; the private ones die with their last user.
  EXPECT_EQ(::setns(originalMnt_.get(), CLONE_NEWNS), 0);
  EXPECT_EQ(::setns(originalNet_.get(), CLONE_NEWNET), 0);
  EXPECT_EQ(machineState(), hostBefore_);
}

std::string Topology::journalLocation() const {
  return (temp_.path() / "var/lib/marrowby-native/journal.json").string();
}

// Where the journal is really stored: a subdirectory beside the location that the plan is given.
std::string Topology::journalFile() const {
  return (temp_.path() / "var/lib/marrowby-native/.root-network/journal.json").string();
}

// Covers the policy rules as well, and all tables, so a route left outside the main table shows up
// too.
std::string Topology::state() const {
  return ip({"-j", "-4", "route", "show", "table", "all"}) + ip({"-j", "-6", "route", "show", "table", "all"}) +
         ip({"-j", "rule", "show"}) + mb::test::readFile("/etc/resolv.conf");
}

}  // namespace mb::netplan::netns
