// The default-route reader on `ip -j route show table main default` answers
// captured from network namespaces, and on what it must refuse.
#include <gtest/gtest.h>

#include "helper/default_route.h"
#include "tests/support/error_of.h"

namespace mb::helper {
namespace {

TEST(DefaultRoutes, ReadsGatewayRowsAndSkipsTunnelsAndDevicesOnly) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> rows;
  } cases[] = {
      {"none", "[]", {}},
      {"one gateway", R"([{"dst":"default","gateway":"198.51.100.1","dev":"s7c0","flags":[]}])",
       {"198.51.100.1\ts7c0"}},
      {"two metrics, sorted",
       R"([{"dst":"default","gateway":"10.2.0.1","dev":"b0","metric":10,"flags":[]},)"
       R"({"dst":"default","gateway":"10.1.0.1","dev":"a0","metric":5,"flags":[]}])",
       {"10.1.0.1\ta0", "10.2.0.1\tb0"}},
      {"multipath",
       R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"10.1.0.1","dev":"a0","weight":1,"flags":[]},)"
       R"({"gateway":"10.2.0.1","dev":"b0","weight":1,"flags":[]}]}])",
       {"10.1.0.1\ta0", "10.2.0.1\tb0"}},
      {"through a tunnel", R"([{"dst":"default","gateway":"10.9.0.1","dev":"utun3","flags":[]}])", {}},
      {"device only", R"([{"dst":"default","dev":"ppp0","scope":"link","flags":[]}])", {}},
      {"a VLAN and a bridge",
       R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0.100","flags":[]},)"
       R"({"dst":"default","gateway":"fe80::1","dev":"br-lan","flags":[]}])",
       {"192.168.1.1\teth0.100", "fe80::1\tbr-lan"}},
      {"unreachable", R"([{"type":"unreachable","dst":"default","metric":100,"flags":[]}])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(exactDefaultRows(c.json), c.rows) << c.name;
}

TEST(DefaultRoutes, RefusesOtherShapes) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "Unknown routing-table response."},
      {"garbage", "Unknown routing-table response."},
      {R"({"dst":"default"})", "Unknown routing-table response."},
      {R"([{"dst":"10.0.0.0/8","gateway":"10.0.0.1","dev":"a0"}])", "Unknown default routing-table row."},
      {R"([{"dst":"default","gateway":"10.0.0.1"}])", "Unknown default routing-table row."},
      {R"([{"dst":"default","gateway":"10.0.0.1","dev":7}])", "Unknown default routing-table row."},
      {R"([{"dst":"default","nexthops":[{"gateway":"10.0.0.1"}]}])", "Unknown default routing-table row."},
      {R"([{"dst":"default","gateway":"10.0.0.1","dev":"en:0"}])", "Unknown default routing-table interface."},
      {R"([{"dst":"default","gateway":"10.0.0.1","dev":"sixteen-chars-xx"}])", "Unknown default routing-table interface."},
      {R"([{"dst":"default","dev":"a/b"}])", "Unknown default routing-table interface."},
  };
  for (const Case& c : cases) EXPECT_EQ(test::errorOf([&] { exactDefaultRows(c.json); }), c.error) << c.json;
}

}  // namespace
}  // namespace mb::helper
