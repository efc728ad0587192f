// The pure route model: address and name tests, route matching and the
// ownership predicates, on answers shaped like the tools' own.
#include <gtest/gtest.h>

#include "netplan/route_model.h"

namespace mb::netplan {
namespace {

RouteInfo answer(std::map<std::string, std::string> fields) { return RouteInfo{std::move(fields)}; }

// A capture covers half of an address family, hence prefix 1. It has no gateway because the tunnel
// interface alone is the next hop.
Route capture(const std::string& destination, int fam = 4) {
  return {fam, destination, 1, std::nullopt, "utun4", kStatePlanned};
}

// The counterpart of capture(): a single-host route that keeps the server reachable through the
// physical interface and its gateway.
Route bypass() { return {4, "203.0.113.7", 32, "192.0.2.1", "eth0", kStatePlanned}; }

TEST(RouteModel, FamilyOfAddressesAndScopes) {
  struct Case {
    const char* text;
    std::optional<int> expected;
  } cases[] = {
      {"192.0.2.1", 4},  {"::1", 6},           {"fe80::1%en0", 6}, {"fe80::1%eth0.100", 6},
      {"10.0.0.1%en0", std::nullopt},          {"fe80::1%", std::nullopt},
      {"fe80::1%en0%en1", std::nullopt},       {"fe80::1%bad name", std::nullopt},
      {"", std::nullopt}, {"example.com", std::nullopt}, {"1.2.3", std::nullopt},
      {"192.0.2.01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(family(c.text), c.expected) << c.text;
}

TEST(RouteModel, EquivalentComparesBytesAndIgnoresScopes) {
  EXPECT_TRUE(equivalent("fe80::1%en0", "fe80::1%en1"));
  // The spelling differs but the 16 bytes are equal. The next line holds the limit of this: an
  // IPv4-mapped address has 16 bytes and the plain one 4, so they stay different. Text that is not
  // an address equals nothing, not even itself.
  EXPECT_TRUE(equivalent("2001:db8::1", "2001:0db8:0::1"));
  EXPECT_FALSE(equivalent("::ffff:192.0.2.1", "192.0.2.1"));
  EXPECT_FALSE(equivalent("", ""));
  EXPECT_FALSE(equivalent("192.0.2.1", "192.0.2.2"));
}

TEST(RouteModel, InterfaceTunnelAndServiceNames) {
  // The last name has 15 characters, the longest Linux allows for an interface. The list of bad
  // names has one with 16.
  for (const char* ok : {"en0", "eth0.100", "br-lan", "wlan0_1", "a", "abcdefghijklmno"}) {
    EXPECT_TRUE(validInterface(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "eth 0", "eth0/1", "eth0%"}) {
    EXPECT_FALSE(validInterface(bad)) << bad;
  }
  // The tunnel name shares the limit of 15: "utun" plus 11 digits passes, plus 12 digits fails.
  // After the prefix there must be at least one digit and nothing else.
  for (const char* ok : {"utun0", "utun4", "utun12345678901"}) EXPECT_TRUE(validTunnel(ok)) << ok;
  for (const char* bad : {"utun", "en0", "utun123456789012", "utunx", "tun0", "utun1a"}) {
    EXPECT_FALSE(validTunnel(bad)) << bad;
  }
  EXPECT_TRUE(validService("Wi-Fi"));
  EXPECT_TRUE(validService(std::string(256, 'x')));
  EXPECT_FALSE(validService(std::string(257, 'x')));
  EXPECT_FALSE(validService(""));
  EXPECT_FALSE(validService("a\nb"));
  EXPECT_FALSE(validService("a\rb"));
  // The length is given explicitly, because a string built from the bare literal would end at the
  // zero byte and only "a" would be tested.
  EXPECT_FALSE(validService(std::string("a\0b", 3)));
}

TEST(RouteModel, RouteTargets) {
  EXPECT_EQ(capture("128.0.0.0").target(), "128.0.0.0/1");
  EXPECT_EQ(capture("8000::", 6).target(), "8000::/1");
  // A host route is named by its bare address, without "/32". This is the form used for looking up
  // a host.
  EXPECT_EQ(bypass().target(), "203.0.113.7");
  EXPECT_TRUE(bypass().isHost());
  EXPECT_FALSE(capture("::", 6).isHost());
}

TEST(RouteModel, FlagsAreStrippedSplitAndUpperCased) {
  // Brackets and blanks are dropped, the empty piece between the two commas vanishes, and case is
  // levelled, so later tests for a flag need just one spelling.
  EXPECT_EQ(answer({{"flags", "<up,Gateway, HOST ,,static>"}}).flags(),
            (std::set<std::string>{"UP", "GATEWAY", "HOST", "STATIC"}));
  EXPECT_TRUE(answer({}).flags().empty());
}

TEST(RouteModel, ExactMatchesDestinationAndPrefix) {
  struct Case {
    std::map<std::string, std::string> fields;
    const char* destination;
    int prefix;
    int fam;
    bool expected;
  } cases[] = {
      {{{"destination", "0.0.0.0/1"}}, "0.0.0.0", 1, 4, true},
      {{{"destination", "0.0.0.0/2"}}, "0.0.0.0", 1, 4, false},
      {{{"destination", "0.0.0.0/x"}}, "0.0.0.0", 1, 4, false},
      {{{"destination", "0"}, {"mask", "128.0.0.0"}}, "0.0.0.0", 1, 4, true},
      {{{"destination", "default"}, {"mask", "default"}}, "0.0.0.0", 1, 4, false},
      {{{"destination", "default"}, {"netmask", "8000::"}}, "::", 1, 6, true},
      {{{"destination", "128.0.0.0"}, {"mask", "128.0.0.0"}}, "128.0.0.0", 1, 4, true},
      {{{"destination", "203.0.113.7"}, {"flags", "<UP,HOST>"}}, "203.0.113.7", 32, 4, true},
      {{{"destination", "203.0.113.7"}, {"flags", "<UP>"}}, "203.0.113.7", 32, 4, false},
      {{{"destination", "203.0.113.0/24"}}, "203.0.113.7", 32, 4, false},
      {{{"destination", "fe80::1%en0"}, {"flags", "<HOST>"}}, "fe80::1", 128, 6, true},
      {{{"destination", "default"}}, "0.0.0.0", 0, 4, false},
  };
  for (const Case& c : cases) {
    // The fields are sorted by name, and "destination" comes first in each row, so the failure
    // message starts with the destination.
    EXPECT_EQ(exact(answer(c.fields), c.destination, c.prefix, c.fam), c.expected)
        << c.fields.begin()->second << " " << c.destination << "/" << c.prefix;
  }
}

TEST(RouteModel, OwnershipNeedsProtocolInterfaceDestinationAndNextHop) {
  // An answer that passes. Each variant below starts from a copy of it and breaks one condition,
  // so a wrong result points to that condition.
  RouteInfo owned = answer({{"destination", "128.0.0.0"}, {"mask", "128.0.0.0"}, {"interface", "utun4"},
                            {"flags", "<UP,DONE,STATIC,PROTO2>"}});
  EXPECT_TRUE(owns(owned, capture("128.0.0.0")));
  RouteInfo cloned = owned;
  cloned.fields["flags"] = "<UP,STATIC,PROTO2,WASCLONED>";
  EXPECT_FALSE(owns(cloned, capture("128.0.0.0")));
  RouteInfo viaGateway = owned;
  // The capture has no gateway, so an answer flagged GATEWAY describes a different next hop even
  // though interface and destination agree.
  viaGateway.fields["flags"] = "<UP,GATEWAY,STATIC,PROTO2>";
  EXPECT_FALSE(owns(viaGateway, capture("128.0.0.0")));
  RouteInfo otherInterface = owned;
  otherInterface.fields["interface"] = "utun5";
  EXPECT_FALSE(owns(otherInterface, capture("128.0.0.0")));
  RouteInfo notProto2 = owned;
  notProto2.fields["flags"] = "<UP,STATIC>";
  EXPECT_FALSE(owns(notProto2, capture("128.0.0.0")));

  RouteInfo host = answer({{"destination", "203.0.113.7"}, {"gateway", "192.0.2.1"}, {"interface", "eth0"},
                           {"flags", "<UP,GATEWAY,HOST,STATIC,PROTO2>"}});
  EXPECT_TRUE(owns(host, bypass()));
  // Everything still matches except the next hop. For a route with a gateway the address itself is
  // compared, not just the flag.
  host.fields["gateway"] = "192.0.2.254";
  EXPECT_FALSE(owns(host, bypass()));
}

TEST(RouteModel, HostRouteKinds) {
  // The two kinds exclude each other, but a route may be neither. IFSCOPE or DYNAMIC spoils a
  // stable route, PROTO1 or REJECT spoils a clone, and a clone without HOST is not a host route at
  // all.
  struct Case {
    const char* flags;
    bool stable;
    bool clone;
  } cases[] = {
      {"<UP,HOST,STATIC>", true, false},
      {"<UP,HOST,STATIC,IFSCOPE>", false, false},
      {"<UP,HOST,STATIC,DYNAMIC>", false, false},
      {"<UP,HOST,WASCLONED>", false, true},
      {"<UP,HOST,WASCLONED,PROTO1>", false, false},
      {"<UP,HOST,WASCLONED,REJECT>", false, false},
      {"<UP,WASCLONED>", false, false},
  };
  for (const Case& c : cases) {
    RouteInfo info = answer({{"flags", c.flags}});
    EXPECT_EQ(stableHostBypass(info), c.stable) << c.flags;
    EXPECT_EQ(ephemeralHostClone(info), c.clone) << c.flags;
  }
}

TEST(RouteModel, ReplaceableCloneMustMatchTheRouteExactly) {
  RouteInfo clone = answer({{"destination", "203.0.113.7"}, {"gateway", "192.0.2.1"}, {"interface", "eth0"},
                            {"flags", "<UP,GATEWAY,HOST,WASCLONED>"}});
  // The kernel made this clone for the same host, gateway and interface as the planned route, so
  // putting the planned route in its place does not change where packets go. The variants below
  // each lose one part of that agreement.
  EXPECT_TRUE(replaceableClone(clone, bypass()));
  RouteInfo down = clone;
  down.fields["flags"] = "<GATEWAY,HOST,WASCLONED>";
  EXPECT_FALSE(replaceableClone(down, bypass()));
  RouteInfo noGateway = clone;
  noGateway.fields.erase("gateway");
  EXPECT_FALSE(replaceableClone(noGateway, bypass()));
  RouteInfo otherInterface = clone;
  otherInterface.fields["interface"] = "en1";
  EXPECT_FALSE(replaceableClone(otherInterface, bypass()));
  EXPECT_FALSE(replaceableClone(clone, capture("0.0.0.0")));
}

}  // namespace
}  // namespace mb::netplan
