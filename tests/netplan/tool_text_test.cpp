// The parsers of the tools' answers and the command builders, on fixture
// text: iproute2 JSON, resolv.conf and resolvectl output.
#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "tests/support/error_of.h"
#include "netplan/dns_resolvconf.h"
#include "netplan/dns_resolved.h"
#include "netplan/linux_tools.h"

namespace mb::netplan {
namespace {

// Each case pins part of the flag mapping. A "linkdown" or "dead" flag takes UP away, a gateway
// adds GATEWAY, and a destination that is a bare address adds HOST. Protocols 210, 3 and 4 give
// STATIC and 1 gives DYNAMIC, while PROTO2 appears just for 210, the caller's own protocol number.
// Types 7 and 6 become REJECT and BLACKHOLE, and as those entries carry no dev, their interface
// falls back to lo.
TEST(IpJson, ConvertsEntriesWithSynthesisedFlags) {
  struct Case {
    const char* json;
    std::set<std::string> flags;
    const char* interface;
  } cases[] = {
      {R"([{"type":"1","dst":"0.0.0.0/1","dev":"utun4","protocol":"210","scope":"253","flags":[]}])",
       {"UP", "STATIC", "PROTO2"}, "utun4"},
      {R"([{"type":"1","dst":"0.0.0.0/1","dev":"utun4","protocol":"210","scope":"253","flags":["linkdown"]}])",
       {"STATIC", "PROTO2"}, "utun4"},
      {R"([{"type":"1","dst":"203.0.113.7","gateway":"192.0.2.1","dev":"eth0","table":"254","protocol":"210","scope":"0","flags":[]}])",
       {"UP", "GATEWAY", "HOST", "STATIC", "PROTO2"}, "eth0"},
      {R"([{"type":"1","dst":"default","gateway":"fe80::1","dev":"eth0","protocol":"16","scope":"0","metric":100,"flags":[],"pref":"medium"}])",
       {"UP", "GATEWAY"}, "eth0"},
      {R"([{"type":"7","dst":"10.1.0.0/16","protocol":"3","scope":"0","flags":[]}])",
       {"UP", "STATIC", "REJECT"}, "lo"},
      {R"([{"type":"6","dst":"10.0.0.0/8","protocol":"4","scope":"0","flags":[]}])",
       {"UP", "STATIC", "BLACKHOLE"}, "lo"},
      {R"([{"type":"1","dst":"198.51.100.9","gateway":"192.0.2.1","dev":"eth0","protocol":"1","flags":["dead"]}])",
       {"GATEWAY", "HOST", "DYNAMIC"}, "eth0"},
      {R"([{"type":"unicast","dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","flags":[]}])", {"UP"}, "eth0"},
  };
  // The size check is an ASSERT because the lines after it index entry 0, which an empty result
  // would not have.
  for (const Case& c : cases) {
    std::vector<RouteInfo> entries = routeInfosFromIpJson(c.json, kRouteProtocol);
    ASSERT_EQ(entries.size(), 1u) << c.json;
    EXPECT_EQ(entries[0].flags(), c.flags) << c.json;
    EXPECT_EQ(entries[0].value("interface"), c.interface) << c.json;
  }
  RouteInfo capture = routeInfosFromIpJson(cases[0].json, kRouteProtocol)[0];
  EXPECT_TRUE(owns(capture, {4, "0.0.0.0", 1, std::nullopt, "utun4", 0}));
  RouteInfo host = routeInfosFromIpJson(cases[2].json, kRouteProtocol)[0];
  EXPECT_TRUE(owns(host, {4, "203.0.113.7", 32, "192.0.2.1", "eth0", 0}));
  EXPECT_TRUE(stableHostBypass(host));
  // The same route under another owner's protocol number is not ours.
  EXPECT_FALSE(owns(routeInfosFromIpJson(cases[2].json, 211)[0], {4, "203.0.113.7", 32, "192.0.2.1", "eth0", 0}));
  // An empty array is a valid answer with no routes, while empty text, in the next test, is an
  // error.
  EXPECT_TRUE(routeInfosFromIpJson("[]", kRouteProtocol).empty());
}

TEST(IpJson, RefusesWhatIsNotASingleNextHopRoute) {
  // Text that is not JSON, a top level that is not an array, an entry that is not an object, a
  // missing dst or dev and a field of the wrong type all end in one message. The nexthops entry is
  // well formed, but its devices sit inside the list, so there is no single interface to report.
  for (const char* bad : {
           "",
           "RTNETLINK answers: Invalid argument",
           "{}",
           "[1]",
           R"([{"dev":"eth0"}])",
           R"([{"dst":"10.0.0.0/8"}])",
           R"([{"type":"1","dst":"198.51.100.0/24","protocol":"3","flags":[],"nexthops":[{"gateway":"192.0.2.1","dev":"v0"}]}])",
           R"([{"dst":"10.0.0.0/8","dev":"eth0","flags":"linkdown"}])",
           R"([{"dst":"10.0.0.0/8","dev":"eth0","protocol":[]}])",
       }) {
    EXPECT_EQ(test::errorOf([&] { routeInfosFromIpJson(bad, kRouteProtocol); }),
              "The routing utility returned an unknown route response.")
        << bad;
  }
}

TEST(IpJson, PreferredEntryHasTheLowestMetric) {
  // wlan0 and eth1 tie at 100 and the earlier entry wins, while eth0 loses with 600 although it
  // comes first.
  std::vector<RouteInfo> entries = routeInfosFromIpJson(
      R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":600},
          {"dst":"default","gateway":"192.0.2.9","dev":"wlan0","metric":100},
          {"dst":"default","gateway":"192.0.2.7","dev":"eth1","metric":100}])",
      kRouteProtocol);
  EXPECT_EQ(preferredRoute(entries)->value("interface"), "wlan0");
  // An entry without a metric ranks as if it had 0, so eth1 beats the explicit 5.
  EXPECT_EQ(preferredRoute(routeInfosFromIpJson(R"([{"dst":"default","dev":"eth0","metric":5},{"dst":"default","dev":"eth1"}])",
                                                kRouteProtocol))
                ->value("interface"),
            "eth1");
  EXPECT_FALSE(preferredRoute({}).has_value());
}

TEST(IpJson, PolicyRulesOtherThanTheDefaultsAreForeign) {
  EXPECT_FALSE(hasForeignRules(
      R"([{"priority":0,"src":"all","table":"255"},{"priority":32766,"src":"all","table":"254"},{"priority":32767,"src":"all","table":"253"}])"));
  // Table names are accepted in place of the numbers.
  EXPECT_FALSE(hasForeignRules(R"([{"priority":0,"src":"all","table":"local"},{"priority":32766,"src":"all","table":"main"}])"));
  EXPECT_TRUE(hasForeignRules(
      R"([{"priority":0,"src":"all","table":"255"},{"priority":32765,"src":"all","fwmark":"0x1","table":"51820"}])"));
  EXPECT_TRUE(hasForeignRules(R"([{"priority":100,"not":null,"src":"all","fwmark":"0xca6c","table":"51820"}])"));
  // Priority and table match a default rule here, yet one extra attribute is enough to make the
  // rule foreign.
  EXPECT_TRUE(hasForeignRules(R"([{"priority":32766,"src":"all","table":"254","suppress_prefixlength":0}])"));
  EXPECT_TRUE(hasForeignRules(R"([{"priority":32766,"src":"10.0.0.0","srclen":8,"table":"254"}])"));
  // The main table alone does not make a rule a default, as its priority has to fit too.
  EXPECT_TRUE(hasForeignRules(R"([{"priority":5,"src":"all","table":"254"}])"));
  EXPECT_EQ(test::errorOf([] { hasForeignRules("nope"); }), "The routing utility returned an unknown route response.");
}

TEST(ResolvConf, ParsesNameserversInOrder) {
  // A tab separates as well as a space, and a trailing comment is cut off before the address is
  // checked.
  EXPECT_EQ(parseResolvConf("# comment\nsearch lan\nnameserver 192.0.2.53\noptions edns0\nnameserver\t2001:db8::53 # x\n"),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  EXPECT_TRUE(parseResolvConf("search lan\n").empty());
  // The keyword must start the line and stand alone: an indented line, a commented one and the
  // longer word nameservers are all skipped without an error.
  EXPECT_TRUE(parseResolvConf(" nameserver 10.0.0.1\n#nameserver 10.0.0.2\nnameservers 1\n").empty());
  EXPECT_EQ(parseResolvConf("nameserver fe80::1%eth0\r\n"), (std::vector<std::string>{"fe80::1%eth0"}));
  EXPECT_EQ(test::errorOf([] { parseResolvConf("nameserver dns.example\n"); }), "Unexpected DNS configuration.");
  // A keyword with no address after it is refused, not skipped, so a damaged file cannot pass for
  // one with fewer servers.
  EXPECT_EQ(test::errorOf([] { parseResolvConf("nameserver \n"); }), "Unexpected DNS configuration.");
  std::string many;
  for (int i = 0; i < 32; ++i) many += "nameserver 10.0.0." + std::to_string(i) + "\n";
  EXPECT_EQ(parseResolvConf(many).size(), 32u);
  EXPECT_EQ(test::errorOf([&] { parseResolvConf(many + "nameserver 10.0.1.1\n"); }), "Unexpected DNS configuration.");
}

TEST(ResolvConf, RewriteKeepsEveryOtherByteAndRoundTrips) {
  // New servers take the place of the first nameserver line, or go at the end if there was none. A
  // missing final newline stays missing.
  struct Case {
    const char* before;
    const char* tunnel;
  } cases[] = {
      {"nameserver 192.0.2.53\nsearch lan\noptions edns0\n",
       "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch lan\noptions edns0\n"},
      {"# head\nsearch lan\nnameserver 192.0.2.53\nnameserver 192.0.2.54\noptions edns0",
       "# head\nsearch lan\nnameserver 1.1.1.1\nnameserver 8.8.8.8\noptions edns0"},
      {"search lan\n", "search lan\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n"},
      {"search lan", "search lan\nnameserver 1.1.1.1\nnameserver 8.8.8.8"},
      {"", "nameserver 1.1.1.1\nnameserver 8.8.8.8\n"},
  };
  const std::vector<std::string> tunnel{"1.1.1.1", "8.8.8.8"};
  for (const Case& c : cases) {
    std::string rewritten = rewriteResolvConf(c.before, tunnel);
    EXPECT_EQ(rewritten, c.tunnel) << c.before;
    // Restoring uses just the server list parsed from the original. For "search lan" that list is
    // empty, so the newline added before the first server must vanish again.
    EXPECT_EQ(rewriteResolvConf(rewritten, parseResolvConf(c.before)), c.before) << c.before;
  }
  EXPECT_EQ(rewriteResolvConf("nameserver 10.0.0.1\nsearch lan\n", {}), "search lan\n");
}

TEST(Resolved, CommandsAndAnswers) {
  using A = std::vector<std::string>;
  EXPECT_EQ(resolved::serviceFor("utun4"), "link:utun4");
  EXPECT_EQ(resolved::interfaceOf("link:utun4"), "utun4");
  // A name that cannot be an interface, or an identifier without the link prefix, gives an empty
  // string instead of an error.
  EXPECT_EQ(resolved::interfaceOf("link:bad name"), "");
  EXPECT_EQ(resolved::interfaceOf("resolv.conf"), "");
  EXPECT_EQ(resolved::readDns("utun4"), (Command{"/usr/bin/resolvectl", A{"dns", "utun4"}}));
  // Setting servers takes three commands. The "~." routing domain directs lookups for all names to
  // this link, which the server list alone would not do.
  std::vector<Command> set = resolved::setDns("utun4", {"1.1.1.1", "8.8.8.8"});
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].args, (A{"dns", "utun4", "1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(set[1].args, (A{"domain", "utun4", "~."}));
  EXPECT_EQ(set[2].args, (A{"default-route", "utun4", "true"}));
  // An empty list means giving the link back to its defaults, so one revert replaces all three
  // commands.
  EXPECT_EQ(resolved::setDns("utun4", {}), (std::vector<Command>{{"/usr/bin/resolvectl", A{"revert", "utun4"}}}));

  EXPECT_EQ(resolved::parseDns("Link 7 (utun4): 1.1.1.1 8.8.8.8\n"), (A{"1.1.1.1", "8.8.8.8"}));
  // A link with nothing after the colon is a valid answer without servers.
  EXPECT_TRUE(resolved::parseDns("Link 7 (utun4):\n").empty());
  EXPECT_EQ(resolved::parseDns("Link 7 (utun4): 2001:db8::53\n"), (A{"2001:db8::53"}));
  // Anything but exactly one Link line with plain addresses is refused, including an address that
  // carries a server name after "#".
  for (const char* bad : {"", "Global: 1.1.1.1", "Link 7 (utun4): dns.example", "Link 7 (utun4): 1.1.1.1\nLink 8 (x): 2.2.2.2",
                          "Link 7 (utun4): 1.1.1.1#cloudflare-dns.com"}) {
    EXPECT_EQ(test::errorOf([&] { resolved::parseDns(bad); }), "Unexpected DNS configuration.") << bad;
  }
  // tun0 is dropped as well as lo, so being a tunnel of some kind is not enough: the name has to
  // fit the utun pattern.
  EXPECT_EQ(resolved::parseTunnelLinks(
                R"([{"ifindex":1,"ifname":"lo"},{"ifindex":5,"ifname":"utun4"},{"ifindex":6,"ifname":"tun0"}])"),
            (A{"link:utun4"}));
  EXPECT_EQ(test::errorOf([] { resolved::parseTunnelLinks(R"([{"ifindex":1}])"); }), "Unexpected network service list.");
}

}  // namespace
}  // namespace mb::netplan
