// The crash matrix on the real kernel: a child process applies the plan and
// is killed at each journal write in turn, or right after each change it
// makes; recovery from the journal it left then brings back the exact
// pre-apply routes and resolv.conf every time.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "netplan/dns_resolvconf.h"
#include "netplan/linux_tools.h"
#include "netplan/network_plan.h"
#include "tests/netplan/netns_topology.h"
#include "tests/support/files.h"

namespace mb::netplan {
namespace {

namespace fs = std::filesystem;
using netns::ip;

constexpr int kKilled = 137;

std::shared_ptr<LinuxTools> linuxTools() {
  return std::make_shared<LinuxTools>(std::make_unique<ResolvConfDns>("/etc/resolv.conf"));
}

// Ends the process at the n-th change, before the plan can journal it as
// applied.
struct Countdown {
  int left;
  void changed() {
    if (--left == 0) ::_exit(kKilled);
  }
};

// The resolv.conf backend, counting each DNS change.
class DyingDns : public ResolvConfDns {
 public:
  explicit DyingDns(std::shared_ptr<Countdown> countdown)
      : ResolvConfDns("/etc/resolv.conf"), countdown_(std::move(countdown)) {}
  void setDNS(const std::vector<std::string>& servers, const std::string& name) override {
    ResolvConfDns::setDNS(servers, name);
    countdown_->changed();
  }

 private:
  std::shared_ptr<Countdown> countdown_;
};

// LinuxTools that end the process right after the n-th change they make
// (a route add or a DNS change).
class DyingTools : public LinuxTools {
 public:
  explicit DyingTools(int dieAfter) : DyingTools(std::make_shared<Countdown>(Countdown{dieAfter})) {}
  void add(const Route& route) override {
    LinuxTools::add(route);
    countdown_->changed();
  }

 private:
  explicit DyingTools(std::shared_ptr<Countdown> countdown)
      : LinuxTools(std::make_unique<DyingDns>(countdown)), countdown_(std::move(countdown)) {}
  std::shared_ptr<Countdown> countdown_;
};

// Runs apply() in a child with the given tools, which may end it; returns
// the child's exit status (0 when apply() completed). With `ownTunnel` the
// child opens that tunnel itself, so it vanishes with the child.
int applyInChild(const netns::Topology& topology, std::function<std::shared_ptr<NetTools>()> makeTools,
                 int dieAtWrite, const std::string& ownTunnel = "") {
  pid_t child = ::fork();
  if (child == 0) {
    int writes = 0;
    UniqueFd tun;
    if (!ownTunnel.empty()) tun = netns::openTun(ownTunnel);
    NetworkPlan plan(ownTunnel.empty() ? netns::kTunnel : ownTunnel, {netns::kServer}, topology.journalLocation(),
                     makeTools());
    plan.afterJournalWrite = [&] {
      if (++writes == dieAtWrite) ::_exit(kKilled);
    };
    try {
      plan.apply();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the helper's recovery mode does.
void recover(const netns::Topology& topology) {
  NetworkPlan plan("utun0", {}, topology.journalLocation(), linuxTools());
  plan.restore();
}

class CrashRecovery : public ::testing::Test {
 protected:
  netns::Topology topology;
};

TEST_F(CrashRecovery, RestoresEverythingAfterAKillAtEveryJournalWrite) {
  const std::string before = topology.state();
  // One plan write, two per route (5) and two per service (1).
  constexpr int kApplyWrites = 1 + 2 * 5 + 2 * 1;
  for (int k = 1; k <= kApplyWrites; ++k) {
    ASSERT_EQ(applyInChild(topology, linuxTools, k), kKilled) << "write " << k;
    ASSERT_TRUE(fs::exists(topology.journalFile())) << "write " << k;
    recover(topology);
    EXPECT_EQ(topology.state(), before) << "after a kill at write " << k;
    EXPECT_FALSE(fs::exists(topology.journalFile()));
  }
  // Past the last write the transaction completes, and recovery undoes it.
  EXPECT_EQ(applyInChild(topology, linuxTools, kApplyWrites + 1), 0);
  EXPECT_NE(topology.state(), before);
  recover(topology);
  EXPECT_EQ(topology.state(), before);
}

TEST_F(CrashRecovery, RestoresEverythingAfterAKillBetweenAChangeAndItsJournalEntry) {
  const std::string before = topology.state();
  constexpr int kChanges = 5 + 1;
  for (int n = 1; n <= kChanges; ++n) {
    ASSERT_EQ(applyInChild(topology, [n] { return std::make_shared<DyingTools>(n); }, 0), kKilled) << n;
    EXPECT_NE(topology.state(), before) << "change " << n << " was made";
    recover(topology);
    EXPECT_EQ(topology.state(), before) << "after a kill following change " << n;
  }
}

TEST_F(CrashRecovery, CaptureRoutesThatVanishedWithTheirTunnelAreMarkedUndone) {
  const std::string before = topology.state();
  // Killed after the last write: everything applied, then the tunnel (and
  // with it every capture route) is gone with the process.
  ASSERT_EQ(applyInChild(topology, linuxTools, 13, "utun5"), kKilled);
  EXPECT_EQ(ip({"route", "show", "0.0.0.0/1"}), "");
  EXPECT_NE(topology.state(), before);  // the bypass route and the DNS remain
  recover(topology);
  EXPECT_EQ(topology.state(), before);
}

TEST_F(CrashRecovery, TheNextApplyUndoesALeftoverJournalFirst) {
  const std::string before = topology.state();
  ASSERT_EQ(applyInChild(topology, linuxTools, 7), kKilled);
  NetworkPlan plan(netns::kTunnel, {netns::kServer}, topology.journalLocation(), linuxTools());
  plan.apply();
  EXPECT_EQ(plan.journal()->routes.size(), 5u);
  plan.verifyActive();
  plan.restore();
  EXPECT_EQ(topology.state(), before);
}

}  // namespace
}  // namespace mb::netplan
