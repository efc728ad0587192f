// A private network for one test, on the real kernel: the test process
// moves into fresh network and mount namespaces ("host"), with a veth pair to
// a "gateway" namespace held by a child process, a TUN device held open,
// and /etc/resolv.conf replaced by a bind-mounted temporary file. Everything
// vanishes when the object is destroyed, and the machine's own routes and
// resolv.conf are checked to be byte-identical afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/core/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace mb::netplan::netns {

inline constexpr const char* kTunnel = "utun4";
inline constexpr const char* kServer = "203.0.113.7";
inline constexpr const char* kResolvConf = "nameserver 192.0.2.53\nsearch lan\noptions edns0\n";

// The output of /sbin/ip with these arguments (in the current namespace);
// a failing command fails the test.
std::string ip(const std::vector<std::string>& args);
// The same inside the gateway namespace of process `pid`.
std::string ipIn(pid_t pid, const std::vector<std::string>& args);

class Topology {
 public:
  Topology();
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // The logical journal location under the temporary root.
  std::string journalLocation() const;
  std::string journalFile() const;
  // Everything a restore must bring back: both route families of every
  // table, and the bytes of resolv.conf.
  std::string state() const;

 private:
  mb::test::TempDir temp_;
  UniqueFd originalNet_;  // the machine's namespaces, re-entered at the end
  UniqueFd originalMnt_;
  std::string hostBefore_;  // the machine's routes and resolv.conf
  pid_t gateway_ = -1;      // holds the gateway namespace
  UniqueFd tun_;            // keeps the tunnel device up
};

// Opens a TUN device of this name, up and without automatic addresses; it
// lives while the descriptor is open.
UniqueFd openTun(const std::string& name);

// The machine's own routes and resolv.conf, for the before/after check.
std::string machineState();

}  // namespace mb::netplan::netns
