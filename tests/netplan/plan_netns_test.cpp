// The plan and the Linux backend on the real kernel, inside namespaces each
// test creates; the machine's own routes and resolv.conf are compared before
// and after every test.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"
#include "netplan/dns_resolvconf.h"
#include "netplan/dns_resolved.h"
#include "netplan/linux_tools.h"
#include "netplan/network_plan.h"
#include "tests/netplan/netns_topology.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::netplan {
namespace {

namespace fs = std::filesystem;
using netns::ip;

// Two moments produce this sentence: apply() when a conflicting route or rule is already there,
// and verifyActive() when a policy rule appears after apply(). The tests compare it whole, so the
// wording has to match to the last character.
constexpr const char* kCollision = "A required route already exists. Disconnect other VPNs before connecting.";
constexpr const char* kTunnelResolvConf = "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\noptions edns0\n";

// The DNS backend is passed in explicitly, so the route lookups under test do not depend on which
// backend chooseDnsBackend would pick.
std::shared_ptr<LinuxTools> linuxTools() {
  return std::make_shared<LinuxTools>(std::make_unique<ResolvConfDns>("/etc/resolv.conf"));
}

// The topology is a member, so each test gets its own one, built before the test body and
// destroyed after it. Plans made in the body are locals or temporaries and are therefore gone
// before the namespaces they worked on.
class PlanNetns : public ::testing::Test {
 protected:
  // Each call gives a new plan over the same journal location, server and tunnel. The loops below
  // let one plan die before they make the next, so that a later round meets nothing held by an
  // earlier one.
  std::unique_ptr<NetworkPlan> plan() {
    return std::make_unique<NetworkPlan>(netns::kTunnel, std::vector<std::string>{netns::kServer},
                                         topology.journalLocation(), makeLinuxTools(netns::kTunnel));
  }
  netns::Topology topology;
};

TEST_F(PlanNetns, AppliesVerifiesAndRestoresByteForByte) {
  // The snapshot has to be taken before apply(), because it is the yardstick for restore().
  std::string before = topology.state();
  auto p = plan();
  p->apply();
  EXPECT_NE(ip({"route", "get", "8.8.8.8"}).find("dev utun4"), std::string::npos);
  EXPECT_NE(ip({"route", "get", "192.0.2.200"}).find("dev eth0"), std::string::npos);
  // The server needs its own route through the old gateway. Without it, the packets that carry the
  // tunnel would themselves be routed into the tunnel.
  EXPECT_NE(ip({"route", "get", netns::kServer}).find("via 192.0.2.1 dev eth0"), std::string::npos);
  // One probe for each IPv6 half: 2001:db8::1 starts with a 0 bit and matches ::/1, 9000::1 starts
  // with a 1 bit and matches 8000::/1.
  EXPECT_NE(ip({"-6", "route", "get", "2001:db8::1"}).find("dev utun4"), std::string::npos);
  EXPECT_NE(ip({"-6", "route", "get", "9000::1"}).find("dev utun4"), std::string::npos);
  EXPECT_EQ(test::readFile("/etc/resolv.conf"), kTunnelResolvConf);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "");

  p->restore();
  EXPECT_EQ(topology.state(), before);
  EXPECT_FALSE(fs::exists(topology.journalFile()));
}

TEST_F(PlanNetns, VerifyFailsWithTheExactSentenceAfterEachPerturbation) {
  std::string before = topology.state();
  struct Case {
    std::function<void()> perturb;
    const char* expected;
    // Empty for the deleted routes, since restore() alone brings the state back there. The edited
    // resolv.conf and the added rule belong to somebody else by then, so the test has to remove
    // them itself.
    std::function<void()> undoAfterRestore;  // what the plan rightly leaves alone
  } cases[] = {
      {[] { ip({"route", "del", "0.0.0.0/1"}); }, "A VPN capture or server bypass route changed. Reconnect the VPN.",
       [] {}},
      {[] { ip({"-6", "route", "del", "8000::/1"}); },
       "A VPN capture or server bypass route changed. Reconnect the VPN.", [] {}},
      {[] { ip({"route", "del", netns::kServer}); },
       "A VPN capture or server bypass route changed. Reconnect the VPN.", [] {}},
      {[] { test::writeFile("/etc/resolv.conf", "nameserver 9.9.9.9\nsearch lan\noptions edns0\n"); },
       "VPN DNS ownership changed. Reconnect the VPN.",
       [] { test::writeFile("/etc/resolv.conf", netns::kResolvConf); }},
      {[] { ip({"rule", "add", "fwmark", "0x1", "lookup", "51820"}); }, kCollision,
       [] { ip({"rule", "del", "fwmark", "0x1", "lookup", "51820"}); }},
  };
  for (const Case& c : cases) {
    auto p = plan();
    p->apply();
    c.perturb();
    // verifyActive() runs twice on the same damage. The second call must still fail with the exact
    // sentence, so a failed check may neither repair the state nor forget what it found.
    EXPECT_NE(test::errorOf([&] { p->verifyActive(); }), "");
    EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), c.expected);
    p->restore();
    // This has to follow restore(). Undoing earlier would hide whether restore() copes with the
    // foreign change still in place.
    c.undoAfterRestore();
    EXPECT_EQ(topology.state(), before) << c.expected;
  }
}

TEST_F(PlanNetns, AnotherVpnFailsApplyBeforeAnyJournalWrite) {
  // Each row alone must be enough to refuse. The row with metric 500 matters because the kernel
  // accepts two IPv4 routes to one prefix when their metrics differ, so a plan that waited for its
  // own add to fail would miss it.
  struct Case {
    std::vector<std::string> add;
    std::vector<std::string> remove;
  } cases[] = {
      {{"route", "add", "0.0.0.0/1", "dev", "eth0", "proto", "static"}, {"route", "del", "0.0.0.0/1"}},
      {{"route", "add", "128.0.0.0/1", "via", "192.0.2.3", "metric", "500"}, {"route", "del", "128.0.0.0/1"}},
      {{"-6", "route", "add", "::/1", "dev", "eth0"}, {"-6", "route", "del", "::/1"}},
      {{"route", "add", "unreachable", "8000::/1"}, {"route", "del", "unreachable", "8000::/1"}},
      {{"rule", "add", "not", "fwmark", "0xca6c", "lookup", "51820"},
       {"rule", "del", "not", "fwmark", "0xca6c", "lookup", "51820"}},
      {{"-6", "rule", "add", "fwmark", "0xca6c", "lookup", "51820"},
       {"-6", "rule", "del", "fwmark", "0xca6c", "lookup", "51820"}},
  };
  for (const Case& c : cases) {
    ip(c.add);
    // Taken after the foreign route or rule is added, so the comparison below also proves that a
    // refused apply() leaves that entry alone.
    std::string before = topology.state();
    // The plan is a temporary that dies within this statement, so whatever it holds is let go
    // before the next round builds another one.
    EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), kCollision) << c.add[2];
    EXPECT_EQ(topology.state(), before);
    EXPECT_FALSE(fs::exists(topology.journalFile()));
    ip(c.remove);
  }
  // The lock was released each time.
  auto p = plan();
  // The same topology accepts a plan once the foreign entries are gone, which shows that the
  // refusals above came from those entries and left nothing behind.
  p->apply();
  p->restore();
}

TEST_F(PlanNetns, CapturesIpv4OnlyWhenIpv6IsDisabled) {
  // This must come before the snapshot: disabling IPv6 makes the kernel drop IPv6 addresses and
  // routes, and a snapshot taken earlier would never match again.
  test::writeFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  std::string before = topology.state();
  auto p = plan();
  p->apply();
  EXPECT_EQ(p->journal()->routes.size(), 3u);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "");
  p->restore();
  EXPECT_EQ(topology.state(), before);
}

TEST_F(PlanNetns, LinuxBackendReadsRoutesAsTheSharedTestsExpect) {
  auto tools = linuxTools();
  std::optional<RouteInfo> default4 = tools->defaultRoute(4);
  ASSERT_TRUE(default4);
  EXPECT_EQ(default4->value("gateway"), "192.0.2.1");
  EXPECT_EQ(default4->value("interface"), "eth0");
  std::optional<RouteInfo> default6 = tools->defaultRoute(6);
  ASSERT_TRUE(default6);
  // An IPv6 default gateway is often link-local, as here. Such an address means something only
  // together with an interface, which is why routes built from it must carry both.
  EXPECT_EQ(default6->value("gateway"), "fe80::1");
  EXPECT_EQ(family(default6->value("gateway")), 6);
  // The lowest metric wins.
  ip({"route", "add", "default", "via", "192.0.2.3", "metric", "50"});
  EXPECT_EQ(tools->defaultRoute(4)->value("gateway"), "192.0.2.3");
  // Removed again so that the lookups below see the topology's own default route.
  ip({"route", "del", "default", "via", "192.0.2.3", "metric", "50"});

  // The two kinds of lookup differ. A target with a prefix finds only a route to that very prefix,
  // so the default route does not count here. A bare address yields the route that covers it, and
  // exact() has to tell whether that is a real host route.
  EXPECT_FALSE(tools->lookup(4, "0.0.0.0/1"));
  EXPECT_FALSE(exact(*tools->lookup(4, netns::kServer), netns::kServer, 32, 4));  // only the default covers it

  Route capture{4, "0.0.0.0", 1, std::nullopt, netns::kTunnel, 0};
  tools->add(capture);
  std::optional<RouteInfo> owned = tools->lookup(4, "0.0.0.0/1");
  ASSERT_TRUE(owned);
  // The route is read back from the kernel, so this checks the whole round trip: what add() wrote
  // must be recognised by owns() in the form that lookup() reports.
  EXPECT_TRUE(owns(*owned, capture));
  EXPECT_TRUE(usableFlags(*owned));
  // Adding the same route again must fail and not quietly replace the first. The exit status of
  // the tool ends up in the sentence.
  EXPECT_EQ(test::errorOf([&] { tools->add(capture); }), "A network configuration command failed (exit 2).");
  tools->deleteOwned(capture);
  EXPECT_FALSE(tools->lookup(4, "0.0.0.0/1"));

  // The gateway is link-local, so the kernel can accept this route only because the interface is
  // named as well.
  Route bypass{6, "2001:db8::7", 128, "fe80::1", "eth0", 0};
  tools->add(bypass);
  std::optional<RouteInfo> host = tools->lookup(6, "2001:db8::7");
  ASSERT_TRUE(host);
  EXPECT_TRUE(owns(*host, bypass));
  EXPECT_TRUE(stableHostBypass(*host));
  tools->deleteOwned(bypass);

  // Another owner's route: read as not ours, and the kernel refuses our delete.
  ip({"route", "add", "198.51.100.7", "via", "192.0.2.1", "dev", "eth0", "proto", "static"});
  // This describes the foreign route with the same destination, gateway and interface. Only the
  // protocol differs, so the refusals below show that ownership rests on it.
  Route foreign{4, "198.51.100.7", 32, "192.0.2.1", "eth0", 0};
  std::optional<RouteInfo> theirs = tools->lookup(4, "198.51.100.7");
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(owns(*theirs, foreign));
  // Not being ours does not make a route useless: it is still a steady host route around the
  // tunnel, so the two predicates must be asked separately.
  EXPECT_TRUE(stableHostBypass(*theirs));
  EXPECT_EQ(test::errorOf([&] { tools->deleteOwned(foreign); }), "A network configuration command failed (exit 2).");
  EXPECT_TRUE(tools->lookup(4, "198.51.100.7"));

  ip({"route", "add", "blackhole", "198.51.101.0/24"});
  EXPECT_TRUE(tools->lookup(4, "198.51.101.0/24")->hasFlag("BLACKHOLE"));
  ip({"route", "add", "unreachable", "198.51.102.0/24"});
  EXPECT_TRUE(tools->lookup(4, "198.51.102.0/24")->hasFlag("REJECT"));
  // The prefix lookup above reports the unreachable route itself, while a bare address inside it
  // is resolved by the kernel, which refuses. That refusal becomes an empty result and not an
  // exception.
  EXPECT_FALSE(tools->lookup(4, "198.51.102.9"));  // "No route to host"
  // Two next hops do not fit an answer with a single gateway, so lookup() throws instead of
  // picking one of them.
  ip({"route", "add", "198.51.103.0/24", "nexthop", "via", "192.0.2.1", "nexthop", "via", "192.0.2.3"});
  EXPECT_EQ(test::errorOf([&] { tools->lookup(4, "198.51.103.0/24"); }),
            "The routing utility returned an unknown route response.");

  // A tunnel nobody holds open is not up.
  ip({"tuntap", "add", "dev", "utun9", "mode", "tun"});
  ip({"link", "set", "utun9", "up"});
  // The route carries our own protocol number, so nothing about its origin sets it apart. The
  // missing UP flag is what reveals that the tunnel is dead, although the link was set up by
  // command.
  ip({"route", "add", "198.51.104.0/24", "dev", "utun9", "proto", std::to_string(kRouteProtocol)});
  std::optional<RouteInfo> dead = tools->lookup(4, "198.51.104.0/24");
  ASSERT_TRUE(dead);
  EXPECT_FALSE(dead->hasFlag("UP"));

  EXPECT_FALSE(tools->foreignPolicyRules());
  EXPECT_TRUE(tools->ipv6Enabled());
}

// A file that is a mount point cannot be replaced by a rename, which the kernel refuses as busy.
// The backend therefore has to write the new text into the existing file.
TEST_F(PlanNetns, ResolvConfBackendRewritesABindMountInPlace) {
  ResolvConfDns dns("/etc/resolv.conf");
  EXPECT_EQ(dns.serviceNames(true), std::vector<std::string>{"resolv.conf"});
  EXPECT_EQ(dns.dns("resolv.conf"), std::vector<std::string>{"192.0.2.53"});
  dns.setDNS(NetworkPlan::tunnelDNS(), "resolv.conf");
  EXPECT_EQ(test::readFile("/etc/resolv.conf"), kTunnelResolvConf);
  // An empty list removes the nameserver lines and keeps the rest. The place where they stood is
  // lost with them, which is why the next call puts its server at the end.
  dns.setDNS({}, "resolv.conf");
  EXPECT_EQ(test::readFile("/etc/resolv.conf"), "search lan\noptions edns0\n");
  EXPECT_TRUE(dns.dns("resolv.conf").empty());
  // With no nameserver line left, servers are appended.
  dns.setDNS({"192.0.2.53"}, "resolv.conf");
  EXPECT_EQ(test::readFile("/etc/resolv.conf"), "search lan\noptions edns0\nnameserver 192.0.2.53\n");
  // The servers are the same but in the other order, and that counts as unconfirmed: a resolver
  // asks them in the order listed.
  EXPECT_EQ(test::errorOf([] { confirmDns({"8.8.8.8", "1.1.1.1"}, {"1.1.1.1", "8.8.8.8"}); }),
            "The operating system did not confirm the requested DNS configuration.");
}

TEST(ResolvConfFile, ReplacesAPlainFileAtomicallyKeepingItsMode) {
  test::TempDir temp;
  std::string path = (temp.path() / "resolv.conf").string();
  test::writeFile(path, netns::kResolvConf);
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);
  // With this mask a newly created file could get at most 0600. The result of 0644 below therefore
  // proves that the mode is copied from the old file explicitly. The mask is process-wide, so it
  // is put back right after the write.
  mode_t old = ::umask(077);
  ResolvConfDns dns(path);
  dns.setDNS(NetworkPlan::tunnelDNS(), "resolv.conf");
  ::umask(old);
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);  // renamed into place
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(test::readFile(path), kTunnelResolvConf);
  // Counts the entries of the folder. One means that only resolv.conf is left and no temporary
  // file was forgotten.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

  // A symbolic link in place of the file is not followed.
  fs::remove(path);
  fs::create_symlink(temp.path() / "elsewhere", path);
  // The link points to nothing, so reading must fail at the link. The check after it makes sure
  // that nothing was created at the far end.
  EXPECT_EQ(test::errorOf([&] { dns.dns("resolv.conf"); }), "Cannot read the DNS configuration file.");
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

TEST(ResolvConfFile, ChoosesTheDnsBackendFromWhatTheFileIs) {
  test::TempDir temp;
  std::string path = (temp.path() / "resolv.conf").string();
  // The choice is made anew on each call because the file changes between the checks. The returned
  // backend is a temporary that lives until the end of the statement, long enough for the cast on
  // its raw pointer.
  auto chosen = [&] { return chooseDnsBackend(path, "utun4"); };
  EXPECT_TRUE(dynamic_cast<NoDnsBackend*>(chosen().get()));  // missing
  test::writeFile(path, netns::kResolvConf);
  EXPECT_TRUE(dynamic_cast<ResolvConfDns*>(chosen().get()));
  fs::remove(path);
  // A link to some other resolver manager gets no backend at all, since the file it leads to is in
  // that manager's hands.
  fs::create_symlink("/run/resolvconf/resolv.conf", path);
  EXPECT_TRUE(dynamic_cast<NoDnsBackend*>(chosen().get()));
  fs::remove(path);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", path);
  // The answer depends on the machine: the systemd-resolved backend is expected exactly when its
  // tool can be run. The test passes with or without the tool installed.
  bool resolvectl = ::access(kResolvectlPath, X_OK) == 0;
  EXPECT_EQ(dynamic_cast<ResolvedDns*>(chosen().get()) != nullptr, resolvectl);
  // Without a backend there is no service, so apply fails before any change.
  NoDnsBackend none;
  EXPECT_TRUE(none.serviceNames(true).empty());
}

}  // namespace
}  // namespace mb::netplan
