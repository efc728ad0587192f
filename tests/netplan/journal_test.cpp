// The journal document: encoding, strict decoding and every limit.
#include <gtest/gtest.h>

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "base/core/subprocess.h"
#include "netplan/journal_codec.h"

namespace mb::netplan {
namespace {

// A valid journal that uses each of the four states, routes with and without a gateway, and
// services with and without servers. Other tests edit it by index, so the order counts: route 0 is
// the server bypass, routes 1 and 2 are captures, and service 0 is the one that has a DNS entry.
Journal sample() {
  Journal journal;
  journal.interface = "utun4";
  journal.routes = {{4, "203.0.113.7", 32, "192.0.2.1", "eth0.100", kStateApplied},
                    {4, "0.0.0.0", 1, std::nullopt, "utun4", kStateChanging},
                    {6, "8000::", 1, std::nullopt, "utun4", kStatePlanned}};
  journal.services = {{"resolv.conf", {"192.0.2.53"}, kStateApplied}, {"Wi-Fi", {}, kStateUndone}};
  return journal;
}

// An empty result means that the bytes were accepted. Exceptions other than AppError pass through
// and fail the test.
std::string messageOf(const std::string& bytes) {
  try {
    decodeJournal(bytes);
  } catch (const AppError& e) {
    return e.message();
  }
  return "";
}

// A known good document to damage in one place, so that the resulting message can be put down to
// that one change.
Json sampleJson() { return parseJson(encodeJournal(sample())); }

// Expected for bad syntax and for missing or wrongly typed fields. Values of the right type that
// are out of range get the record messages listed in Limits.
constexpr const char* kNotJson = "The data couldn't be read because it isn't in the correct format.";

TEST(Journal, RoundTripsAndLeavesOutAnAbsentGateway) {
  EXPECT_EQ(decodeJournal(encodeJournal(sample())), sample());
  Json json = sampleJson();
  // The key is left out altogether, not written as null.
  EXPECT_FALSE(json["routes"][1].contains("gateway"));
  EXPECT_EQ(json["routes"][0]["gateway"], "192.0.2.1");
}

TEST(Journal, AcceptsForeignWritersShuffledKeysUnknownKeysAndEscapedSlashes) {
  // In a raw string the backslash reaches the decoder, which must turn the escaped slash into a
  // plain one. The null gateway must read the same as a missing key.
  const char* pretty = R"({
    "services" : [ { "state" : 2, "dns" : [ "192.0.2.53" ], "name" : "USB 10\/100 LAN", "extra" : true } ],
    "routes" : [ { "state" : 2, "interface" : "utun4", "prefix" : 1, "destination" : "128.0.0.0", "family" : 4, "gateway" : null } ],
    "interface" : "utun4",
    "version" : 1,
    "written-by" : "future"
  })";
  Journal journal = decodeJournal(pretty);
  EXPECT_EQ(journal.services[0].name, "USB 10/100 LAN");
  EXPECT_FALSE(journal.routes[0].gateway.has_value());
}

TEST(Journal, DecodesWhatAnotherJsonWriterProduced) {
  // Keys in reverse order, indented, with an unknown key.
  const char* script =
      "import json\n"
      "route = {'state': 2, 'interface': 'utun4', 'prefix': 1, 'destination': '::', 'family': 6}\n"
      "service = {'state': 1, 'dns': ['2001:db8::53'], 'name': 'Wi-Fi'}\n"
      "print(json.dumps({'services': [service], 'routes': [route], 'interface': 'utun4', 'version': 1,"
      " 'note': 'x'}, indent=2))\n";
  // Real output from a separate JSON implementation, so the decoder is not tested only against its
  // own encoder.
  BoundedRunResult run = runBounded("/usr/bin/python3", {"-c", script}, {});
  // Stops here if the script failed, as there would be nothing meaningful to decode.
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  Journal journal = decodeJournal(run.out);
  EXPECT_EQ(journal.routes, (std::vector<Route>{{6, "::", 1, std::nullopt, "utun4", kStateApplied}}));
  EXPECT_EQ(journal.services, (std::vector<Service>{{"Wi-Fi", {"2001:db8::53"}, kStateChanging}}));
}

TEST(Journal, ShapeErrorsAreTheJsonLayersOwn) {
  Json noRoutes = sampleJson();
  noRoutes.erase("routes");
  Json floatState = sampleJson();
  // Fields that hold integers refuse a fraction, and below also 1.0, although it equals the only
  // version accepted.
  floatState["routes"][0]["state"] = 1.5;
  Json wholeFloat = sampleJson();
  wholeFloat["version"] = 1.0;
  Json stringPrefix = sampleJson();
  stringPrefix["routes"][0]["prefix"] = "32";
  Json numberGateway = sampleJson();
  numberGateway["routes"][0]["gateway"] = 1;
  Json dnsNumber = sampleJson();
  dnsNumber["services"][0]["dns"][0] = 53;
  // Besides the damaged samples: empty input, text that is not JSON, a root of the wrong type, and
  // an object with no fields.
  for (const std::string& bytes :
       {std::string(), std::string("not json"), std::string("[]"), std::string("{}"), writeJson(noRoutes),
        writeJson(floatState), writeJson(wholeFloat), writeJson(stringPrefix), writeJson(numberGateway),
        writeJson(dnsNumber)}) {
    EXPECT_EQ(messageOf(bytes), kNotJson) << bytes;
  }
}

TEST(Journal, Limits) {
  // The remainder keeps the last octet at 249 or below, so that every address stays valid and the
  // number of routes is the only thing that can be refused.
  auto withRoutes = [](std::size_t count) {
    Json json = sampleJson();
    json["routes"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      json["routes"].push_back({{"family", 4}, {"destination", "203.0.113." + std::to_string(i % 250)},
                                {"prefix", 32}, {"gateway", "192.0.2.1"}, {"interface", "eth0"}, {"state", 0}});
    }
    return writeJson(json);
  };
  // Services with an empty DNS list are valid, so again only the count is tested.
  auto withServices = [](std::size_t count) {
    Json json = sampleJson();
    json["services"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      json["services"].push_back({{"name", "S" + std::to_string(i)}, {"dns", Json::array()}, {"state", 0}});
    }
    return writeJson(json);
  };
  auto withDns = [](std::size_t count) {
    Json json = sampleJson();
    json["services"][0]["dns"] = Json::array();
    for (std::size_t i = 0; i < count; ++i) json["services"][0]["dns"].push_back("10.0.0." + std::to_string(i));
    return writeJson(json);
  };
  // Replaces the one value that the JSON pointer names; "/routes/0/state" is the state of the
  // first route.
  auto edit = [](const char* pointer, Json value) {
    Json json = sampleJson();
    json[Json::json_pointer(pointer)] = std::move(value);
    return writeJson(json);
  };
  // A host route needs its gateway, while the capture routes in the sample are valid without one.
  auto withoutGateway = [] {
    Json json = sampleJson();
    json["routes"][0].erase("gateway");
    return writeJson(json);
  };
  constexpr const char* kJournal = "Invalid network recovery journal.";
  constexpr const char* kRoute = "Invalid route recovery record.";
  constexpr const char* kService = "Invalid DNS recovery record.";
  // Count limits are tried in pairs, the last accepted value and the first refused: 68 and 69
  // routes, 128 and 129 services, 32 and 33 DNS entries. The state 1ull << 40 is there because its
  // low 32 bits are zero: narrowed before the range check, it would pass as the valid state 0.
  struct Case {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {withRoutes(68), ""},
      {withRoutes(69), kJournal},
      {withServices(128), ""},
      {withServices(129), kJournal},
      {withDns(32), ""},
      {withDns(33), kService},
      {edit("/version", 2), kJournal},
      {edit("/interface", "en0"), kJournal},
      {edit("/routes/0/state", -1), kRoute},
      {edit("/routes/0/state", 4), kRoute},
      {edit("/routes/1/destination", "10.0.0.0"), kRoute},
      {edit("/routes/1/interface", "utun5"), kRoute},
      {edit("/routes/0/prefix", 24), kRoute},
      {edit("/routes/0/family", 6), kRoute},
      {edit("/routes/0/gateway", "2001:db8::1"), kRoute},
      {edit("/routes/0/interface", "bad name"), kRoute},
      {edit("/routes/0/interface", "eth0.100_a-b"), ""},
      {edit("/routes/2/family", 5), kRoute},
      {edit("/routes/0/state", 1ull << 40), kRoute},
      {withoutGateway(), kRoute},
      {edit("/services/0/name", ""), kService},
      {edit("/services/0/name", "a\nb"), kService},
      {edit("/services/0/dns/0", "dns.example"), kService},
      {edit("/services/1/state", 9), kService},
  };
  // The prefix identifies the failing case without printing a document of a hundred records.
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.bytes), c.expected) << c.bytes.substr(0, 200);
}

}  // namespace
}  // namespace mb::netplan
