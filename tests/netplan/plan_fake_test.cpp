// The plan transaction against an in-memory NetTools: planning, every
// rollback path by fault injection at each call, the undo rules and the
// checks of verifyActive. The journal lives under a temporary root.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"
#include "netplan/network_plan.h"
#include "tests/netplan/fake_net_tools.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::netplan {
namespace {

namespace fs = std::filesystem;
using fake::FakeNetTools;
using fake::FakeRoute;
using fake::kInjected;

// Expected both for a capture route that is already there and for foreign policy rules.
constexpr const char* kCollision = "A required route already exists. Disconnect other VPNs before connecting.";
constexpr const char* kRouteChanged = "A VPN capture or server bypass route changed. Reconnect the VPN.";
constexpr const char* kDnsChanged = "VPN DNS ownership changed. Reconnect the VPN.";
// Comes from a restore, or from undoing a leftover journal. When apply's own rollback can't
// finish, the error is kStuck instead.
constexpr const char* kIncomplete = "Some network settings could not be restored. Recovery state was retained.";
constexpr const char* kStuck =
    "Network setup failed and rollback is incomplete. Keep the recovery journal and run recovery before reconnecting.";

// Each test gets its own temporary root and fake tools. The plan and the test share the tools
// object, so a test can change the system behind the plan's back.
class PlanFake : public ::testing::Test {
 protected:
  std::string location() const { return (temp.path() / "var/lib/marrowby-native/journal.json").string(); }
  fs::path journalFile() const { return temp.path() / "var/lib/marrowby-native/.root-network/journal.json"; }
  // The plan takes the tools object of this moment; a test that replaces tools must do so before
  // calling this.
  std::unique_ptr<NetworkPlan> plan(std::vector<std::string> addresses = {"203.0.113.7"},
                                    std::string interface = "utun4") {
    return std::make_unique<NetworkPlan>(std::move(interface), std::move(addresses), location(), tools);
  }
  bool lockIsFree() {
    // Opens the storage and drops it again within the lambda, so the probe itself doesn't keep the
    // lock. It also reports a lock held by a plan in this same process.
    return test::errorOf([&] { RecoveryStorage storage(location()); }).empty();
  }
  // The system as the plan found it: nothing left, nothing journaled.
  void expectPristine(const FakeNetTools& initial) {
    // Vector equality includes order, so the original rows must also be in their old places.
    EXPECT_EQ(tools->routes, initial.routes);
    EXPECT_EQ(tools->dnsByService, initial.dnsByService);
    EXPECT_FALSE(fs::exists(journalFile()));
    EXPECT_TRUE(lockIsFree());
  }

  test::TempDir temp;
  std::shared_ptr<FakeNetTools> tools = std::make_shared<FakeNetTools>();
};

TEST_F(PlanFake, AppliesVerifiesAndRestoresTheWholeTransaction) {
  FakeNetTools initial = *tools;
  auto p = plan();
  p->apply();
  // Asserted, since the next line dereferences it.
  ASSERT_TRUE(p->journal().has_value());
  const Journal& journal = *p->journal();
  // One bypass for the server, then two halves of the address space for each family. The halves
  // are more specific than a default route and win over it, so the default route itself can stay
  // in place.
  ASSERT_EQ(journal.routes.size(), 5u);
  // Gateway and interface are those of the fake's IPv4 default route.
  EXPECT_EQ(journal.routes[0], (Route{4, "203.0.113.7", 32, "192.0.2.1", "eth0", kStateApplied}));
  EXPECT_EQ(journal.routes[1].target(), "0.0.0.0/1");
  EXPECT_EQ(journal.routes[2].target(), "128.0.0.0/1");
  EXPECT_EQ(journal.routes[3].target(), "::/1");
  EXPECT_EQ(journal.routes[4].target(), "8000::/1");
  EXPECT_EQ(journal.services, (std::vector<Service>{{"Ethernet", {"192.0.2.53"}, kStateApplied}}));
  EXPECT_EQ(tools->dnsByService["Ethernet"], NetworkPlan::tunnelDNS());
  EXPECT_EQ(tools->routes.size(), initial.routes.size() + 5);
  EXPECT_TRUE(fs::exists(journalFile()));
  // The plan keeps the lock for as long as the transaction is active, not only during apply.
  EXPECT_FALSE(lockIsFree());
  EXPECT_EQ(tools->count("flush"), 1u);

  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "");
  // The refused second call must leave the first transaction whole, which the restore below
  // confirms.
  EXPECT_EQ(test::errorOf([&] { p->apply(); }), "This network transaction is already active.");

  p->restore();
  EXPECT_FALSE(p->journal().has_value());
  EXPECT_FALSE(p->holdsStorage());
  expectPristine(initial);
}

TEST_F(PlanFake, RefusesBadConfigurationsBeforeOpeningAnything) {
  // The same address 65 times is refused, so the limit applies to the list as given, before
  // duplicates are merged.
  std::vector<std::string> tooMany(65, "203.0.113.7");
  // The third name has 16 characters, one more than a Linux interface name can hold.
  struct Case {
    std::string interface;
    std::vector<std::string> addresses;
  } cases[] = {{"utun", {"203.0.113.7"}},
               {"en0", {"203.0.113.7"}},
               {"utun" + std::string(12, '1'), {"203.0.113.7"}},
               {"utun4", {}},
               {"utun4", tooMany}};
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorOf([&] { plan(c.addresses, c.interface)->apply(); }), "Invalid tunnel configuration.")
        << c.interface << " " << c.addresses.size();
  }
  // Not even the directory was made, so the check comes before the storage is opened.
  EXPECT_FALSE(fs::exists(temp.path() / "var"));
  EXPECT_TRUE(tools->calls.empty());
}

TEST_F(PlanFake, NeedsRootToApplyAndToRestore) {
  pid_t child = ::fork();
  // Dropping root can't be undone, so it happens in a child. Assertions there would not reach the
  // parent, so the outcome travels in the exit code.
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    // Bit 1 stands for the expected apply error and bit 2 for the expected restore error; both
    // together give the 3 checked below. A failed change of user exits with 10, which can't be
    // mistaken for it.
    int code = 0;
    if (test::errorOf([&] { plan()->apply(); }) == "Network configuration requires administrator privileges.") code |= 1;
    if (test::errorOf([&] { plan()->restore(); }) == "Network recovery requires administrator privileges.") code |= 2;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(fs::exists(temp.path() / "var"));
}

TEST_F(PlanFake, PlansOneBypassPerDistinctServerAndRefusesBadServers) {
  auto p = plan({"203.0.113.7", "203.0.113.7", "203.0.113.8"});
  p->apply();
  // Two distinct servers and four capture routes; the repeated address adds nothing.
  EXPECT_EQ(p->journal()->routes.size(), 6u);
  p->restore();

  // A bypass to a resolver address would send DNS traffic around the tunnel, so those servers are
  // refused. Names and scoped addresses are refused as well.
  struct Case {
    std::string address;
    const char* expected;
  } cases[] = {
      {"8.8.8.8", "The VPN server conflicts with the tunnel DNS resolver addresses."},
      {"1.1.1.1", "The VPN server conflicts with the tunnel DNS resolver addresses."},
      {"vpn.example", "VPN server addresses must be numeric unscoped IP addresses."},
      {"fe80::7%eth0", "VPN server addresses must be numeric unscoped IP addresses."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::errorOf([&] { plan({c.address})->apply(); }), c.expected) << c.address;
    EXPECT_FALSE(fs::exists(journalFile()));
    EXPECT_TRUE(lockIsFree());
  }
}

TEST_F(PlanFake, KeepsAndWatchesAStableStaticHostRoute) {
  tools->routes.push_back({4, "203.0.113.7", 32, "192.0.2.1", "eth0", false, "STATIC"});
  auto p = plan();
  p->apply();
  // Only the capture routes are journaled. The existing host route serves as the bypass and, not
  // being in the journal, is not deleted by a restore.
  EXPECT_EQ(p->journal()->routes.size(), 4u);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "");
  tools->removeRoute(4, "203.0.113.7", 32);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "The pinned VPN server no longer has a physical bypass route.");
  p->restore();
}

TEST_F(PlanFake, RefusesServerHostRoutesItCannotUse) {
  // A tunnel interface, even the plan's own name, or a REJECT flag makes the route unusable. On a
  // physical interface the route must be STATIC: a DYNAMIC one, or one with neither flag, could
  // disappear or change under the plan.
  struct Case {
    FakeRoute existing;
    const char* expected;
  } cases[] = {
      {{4, "203.0.113.7", 32, "", "utun9", false, "STATIC"}, "A VPN server is already routed through another tunnel."},
      {{4, "203.0.113.7", 32, "", "tun0", false, "STATIC"}, "A VPN server is already routed through another tunnel."},
      {{4, "203.0.113.7", 32, "", "utun4", false, "STATIC"}, "A VPN server is already routed through another tunnel."},
      {{4, "203.0.113.7", 32, "192.0.2.1", "eth0", false, "STATIC,REJECT"},
       "A VPN server is already routed through another tunnel."},
      {{4, "203.0.113.7", 32, "192.0.2.1", "eth0", false, "DYNAMIC"},
       "An existing server host route has unknown ownership."},
      {{4, "203.0.113.7", 32, "192.0.2.1", "eth0", false, ""}, "An existing server host route has unknown ownership."},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, so that two host routes for the server never meet.
    tools = std::make_shared<FakeNetTools>();
    tools->routes.push_back(c.existing);
    EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), c.expected) << c.existing.interface << " " << c.existing.extraFlags;
  }
}

TEST_F(PlanFake, NeedsAPhysicalGatewayOfTheServersFamily) {
  // Leaves the IPv4 default route, which must not be used for an IPv6 server.
  tools->removeRoute(6, "::", 0);
  EXPECT_EQ(test::errorOf([&] { plan({"2001:db8::7"})->apply(); }),
            "A server address has no usable physical gateway. Choose a server address reachable on the current "
            "network.");
  // IPv6 capture routes are planned without an IPv6 default route.
  auto p = plan();
  p->apply();
  // The IPv4 bypass and all four captures, the IPv6 ones included.
  EXPECT_EQ(p->journal()->routes.size(), 5u);
  p->restore();

  tools->removeRoute(4, "0.0.0.0", 0);
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), "No usable physical default route is available.");
  // This message is raised by the fake's defaultRoute(), which refuses an interface starting with
  // utun; the plan has to pass it on.
  tools->routes.push_back({4, "0.0.0.0", 0, "", "utun9", false, ""});
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), "The default route belongs to another tunnel. Disconnect it first.");
}

TEST_F(PlanFake, AnotherVpnFailsApplyBeforeAnyJournalWrite) {
  FakeNetTools initial;
  tools->routes.push_back({4, "0.0.0.0", 1, "", "tun0", false, "STATIC"});
  // The foreign route becomes part of the expected state, so the check below also proves that it
  // survived.
  initial.routes = tools->routes;
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), kCollision);
  expectPristine(initial);

  tools = std::make_shared<FakeNetTools>();
  tools->rules = true;
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), kCollision);
  // Foreign rules are noticed before the first route is added.
  EXPECT_EQ(tools->count("add"), 0u);
  EXPECT_FALSE(fs::exists(journalFile()));
}

TEST_F(PlanFake, NeedsAnActiveService) {
  // The service is still listed but not active. The second half disables it instead, which leaves
  // it out of the enabled list.
  tools->inactive = {"Ethernet"};
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), "No active network service is available for DNS configuration.");
  tools->inactive.clear();
  tools->disabled = {"Ethernet"};
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), "No active network service is available for DNS configuration.");
}

TEST_F(PlanFake, AServiceWithoutServersGetsItsEmptyListBack) {
  // Two services, so that both an empty and a filled list must come back. An empty list is a value
  // to restore, not a sign that nothing was saved.
  tools->dnsByService = {{"Ethernet", {}}, {"Wi-Fi", {"10.0.0.1", "10.0.0.2"}}};
  FakeNetTools initial = *tools;
  auto p = plan();
  p->apply();
  EXPECT_EQ(p->journal()->services[0].dns, std::vector<std::string>{});
  EXPECT_EQ(tools->dnsByService["Ethernet"], NetworkPlan::tunnelDNS());
  p->restore();
  expectPristine(initial);
}

TEST_F(PlanFake, CapturesIpv4OnlyWhenIpv6IsDisabled) {
  tools->ipv6 = false;
  auto p = plan();
  p->apply();
  // One bypass and the two IPv4 captures.
  EXPECT_EQ(p->journal()->routes.size(), 3u);
  // Matches the exact text of the log entry: the IPv6 default route is not even asked for.
  EXPECT_EQ(std::count(tools->calls.begin(), tools->calls.end(), "lookup 6 default"), 0);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "");
  tools->ipv6 = true;  // IPv6 traffic would now leave outside the tunnel
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "The VPN network transaction is not fully committed.");
  p->restore();
}

TEST_F(PlanFake, VerifyFindsEachPerturbation) {
  FakeNetTools initial = *tools;
  auto p = plan();
  // A plan that was never applied fails with the same message as an incomplete one.
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), "The VPN network transaction is not fully committed.");
  p->apply();
  // The last row is the capture added last, 8000::/1. Each disturbance is reversed before the
  // next, so each error has a single cause.
  tools->routes.back().extraFlags = "REJECT";
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), kRouteChanged);
  tools->routes.back().extraFlags = "";
  tools->rules = true;
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), kCollision);
  tools->rules = false;
  // Both addresses are ones that the server check treats as tunnel resolvers, yet this list counts
  // as changed: the whole list is compared, not just its members.
  tools->dnsByService["Ethernet"] = {"8.8.8.8", "1.1.1.1"};
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), kDnsChanged);
  tools->dnsByService["Ethernet"] = NetworkPlan::tunnelDNS();
  tools->removeRoute(4, "0.0.0.0", 1);
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), kRouteChanged);

  // The undo finds that route gone and marks it undone without touching
  // the table; everything else goes.
  p->restore();
  // Five journaled routes less the one already gone.
  EXPECT_EQ(tools->count("delete"), 4u);
  expectPristine(initial);
}

TEST_F(PlanFake, UndoLeavesAUsersDnsChange) {
  auto p = plan();
  p->apply();
  // The servers are no longer those the plan set, so the undo must treat them as the user's and
  // not write the saved ones back.
  tools->dnsByService["Ethernet"] = {"9.9.9.9"};
  EXPECT_EQ(test::errorOf([&] { p->verifyActive(); }), kDnsChanged);
  p->restore();
  EXPECT_EQ(tools->dnsByService["Ethernet"], std::vector<std::string>{"9.9.9.9"});
}

TEST_F(PlanFake, UndoNeverDeletesARouteThatIsNotItsOwn) {
  auto p = plan();
  p->apply();
  // Someone replaced the capture route with one of their own.
  tools->removeRoute(4, "128.0.0.0", 1);
  tools->routes.push_back({4, "128.0.0.0", 1, "", "tun0", false, "STATIC"});
  // A foreign route in the place of its own is no failure: the restore doesn't throw, and the
  // journal is removed.
  p->restore();
  EXPECT_TRUE(std::find(tools->routes.begin(), tools->routes.end(),
                        FakeRoute{4, "128.0.0.0", 1, "", "tun0", false, "STATIC"}) != tools->routes.end());
  EXPECT_FALSE(fs::exists(journalFile()));
}

// A fault at every single call of apply: the step's error comes out, and the
// rollback leaves the system as it was found.
TEST_F(PlanFake, RollsBackAfterAFaultAtEveryStep) {
  FakeNetTools initial = *tools;
  // A faultless run to learn the sequence of calls. Its plan is dropped without a restore, and the
  // loop starts again from fresh tools and an empty directory.
  plan()->apply();
  std::size_t total = tools->calls.size();
  std::vector<std::string> script = tools->calls;
  // Guards against a run so short that the loop would prove little.
  ASSERT_GT(total, 15u);
  for (std::size_t n = 1; n <= total; ++n) {
    tools = std::make_shared<FakeNetTools>();
    // Removes the journal of the previous round or the trial run, which apply would otherwise try
    // to undo first, shifting the call numbers.
    fs::remove_all(temp.path() / "var");
    // Only call n fails. The rollback's calls have higher numbers and go through, so this tests a
    // single fault, not a failing rollback.
    tools->failCalls = {n};
    auto p = plan();
    std::string error = test::errorOf([&] { p->apply(); });
    // Refreshing the resolver is best effort, so apply succeeds here and the test has to restore
    // by itself.
    if (script[n - 1].starts_with("flush") || script[n - 1].starts_with("reload")) {
      EXPECT_EQ(error, "") << "fault at " << script[n - 1];  // ignored
      p->restore();
    } else {
      EXPECT_EQ(error, kInjected) << "fault at " << script[n - 1];
      EXPECT_FALSE(p->holdsStorage());
    }
    expectPristine(initial);
  }
}

TEST_F(PlanFake, AFailedRollbackKeepsTheJournalAndTheLockUntilRecovery) {
  FakeNetTools initial = *tools;
  // The failing setDNS makes apply give up, and the failing delete then keeps the rollback from
  // removing the routes.
  tools->failOps = {"setDNS", "delete"};
  auto p = plan();
  EXPECT_EQ(test::errorOf([&] { p->apply(); }), kStuck);
  // The lock stays with this object, so a later restore on it can carry on.
  EXPECT_TRUE(p->holdsStorage());
  EXPECT_TRUE(fs::exists(journalFile()));
  EXPECT_EQ(test::errorOf([&] { p->apply(); }), "This network transaction is already active.");
  // A second process cannot start while the stuck plan holds the lock.
  EXPECT_FALSE(lockIsFree());

  // DNS can now be dealt with but routes can't, which shows that one failing part doesn't keep the
  // other from being undone.
  tools->failOps = {"delete"};
  EXPECT_EQ(test::errorOf([&] { p->restore(); }), kIncomplete);
  EXPECT_TRUE(p->holdsStorage());
  Journal onDisk = decodeJournal(test::readFile(journalFile()));
  // Progress is written to disk even when the restore fails, so a later process would start from
  // the same point.
  EXPECT_EQ(onDisk, *p->journal());
  for (const Route& route : onDisk.routes) EXPECT_NE(route.state, kStateUndone) << route.target();
  EXPECT_EQ(onDisk.services[0].state, kStateUndone);

  tools->failOps.clear();
  // Empties the log, so that the count below covers the last restore alone.
  tools->calls.clear();
  p->restore();
  EXPECT_EQ(tools->count("setDNS"), 0u);  // only what was still pending
  expectPristine(initial);
}

TEST_F(PlanFake, AServiceMissingFromAFailedListStaysPending) {
  auto p = plan();
  p->apply();
  // Without the list the plan can't tell whether the service still exists, so it must not write it
  // off as gone.
  tools->failOps = {"serviceNames"};
  EXPECT_EQ(test::errorOf([&] { p->restore(); }), kIncomplete);
  EXPECT_EQ(p->journal()->services[0].state, kStateApplied);
  // The routes are undone regardless of the DNS failure.
  for (const Route& route : p->journal()->routes) EXPECT_EQ(route.state, kStateUndone);

  // Listed again but gone: nothing to do for it.
  tools->failOps.clear();
  // A successful list without the service settles the matter, and the journal can go.
  tools->dnsByService.clear();
  p->restore();
  EXPECT_FALSE(fs::exists(journalFile()));
}

TEST_F(PlanFake, UndoesALeftoverJournalBeforeApplying) {
  FakeNetTools initial = *tools;
  {
    auto crashed = plan();
    // Leaving the scope frees the lock but leaves the routes, the DNS change and the journal in
    // place.
    crashed->apply();  // released without a restore, as after a crash
  }
  auto p = plan();
  p->apply();
  // Five more rows, not ten: the old routes were removed before the new ones were added, which
  // would otherwise have collided with them.
  EXPECT_EQ(tools->routes.size(), initial.routes.size() + 5);
  EXPECT_EQ(tools->count("delete"), 5u);
  p->restore();
  expectPristine(initial);
}

TEST_F(PlanFake, RetriesAFailedLeftoverUndoInTheRollback) {
  FakeNetTools initial = *tools;
  {
    auto crashed = plan();
    crashed->apply();
  }
  // The first delete of the leftover undo fails; the rollback's second
  // attempt undoes what is left.
  tools->failOnce = {"delete"};
  auto p = plan();
  // The first failure is still reported, although the rollback then completes and the system ends
  // up as it was at the start.
  EXPECT_EQ(test::errorOf([&] { p->apply(); }), kIncomplete);
  EXPECT_FALSE(p->holdsStorage());
  expectPristine(initial);
}

TEST_F(PlanFake, RestoreWithoutAJournalRunsNothing) {
  // An empty address list, which apply refuses, is fine here: recovery depends on the journal and
  // not on the plan's configuration.
  auto p = plan({}, "utun0");
  p->restore();
  EXPECT_TRUE(tools->calls.empty());
  EXPECT_TRUE(lockIsFree());
}

TEST_F(PlanFake, AnUnreadableLeftoverJournalBlocksApplyAndRecovery) {
  fs::create_directories(journalFile().parent_path());
  ::chmod(journalFile().parent_path().c_str(), 0700);
  {
    // In a scope of its own, so that the lock is free again before the plans below need it.
    RecoveryStorage storage(location());
    // Apart from its version, the document lacks the other fields, so the expected message is the
    // one for a wrong shape, not the one for a refused version.
    storage.write("{\"version\":2}");
  }
  EXPECT_EQ(test::errorOf([&] { plan()->apply(); }), "The data couldn't be read because it isn't in the correct format.");
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(test::errorOf([&] { plan({}, "utun0")->restore(); }),
            "The data couldn't be read because it isn't in the correct format.");
  // The journal is kept and no tool is called: with unreadable contents there is no telling what
  // would have to be undone.
  EXPECT_TRUE(fs::exists(journalFile()));
  EXPECT_TRUE(tools->calls.empty());
}

TEST_F(PlanFake, ASecondProcessCannotApplyWhileTheFirstHoldsTheLock) {
  auto p = plan();
  p->apply();
  // Brings the child's error message back, since its assertions would not count in this process.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The child has its own copy of p but makes a new plan, which must open the storage afresh and
    // find it locked. It leaves through _exit, so neither that copy nor the temporary directory is
    // cleaned up from the child.
    std::string message = test::errorOf([&] { plan()->apply(); });
    (void)!::write(result[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(result[1]);
  ::waitpid(child, nullptr, 0);
  char buffer[256] = {};
  // Reading after the child has exited is fine, as its short message waits in the pipe. A failed
  // read gives an empty string, which doesn't match.
  ssize_t n = ::read(result[0], buffer, sizeof buffer - 1);
  ::close(result[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "Another VPN process is active or recovery storage is unsafe.");
  // The refused attempt left the first plan's transaction in a state that can still be restored.
  p->restore();
}

}  // namespace
}  // namespace mb::netplan
