// The VPN's bounded HTTPS download, as the app runs it on its main loop and
// as the root helper runs it blocking on its probe thread: one table of
// servers' answers against both, with the test CA in the system bundle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "helper/routed_check.h"
#include "tests/support/error_of.h"
#include "tests/support/run_until.h"
#include "tests/vpn/test_internet.h"
#include "vpn/https_fetch.h"

namespace mb::vpn {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMax = 4096;

TEST(VpnFetch, AppAndHelperApplyTheSameRules) {
  test::TestInternet net;
  const std::string check = "https://check.test";
  const std::string tooLarge = "The HTTPS response exceeded its size limit.";
  const std::string invalid = "The HTTPS endpoint returned an invalid response.";
  struct Case {
    std::string url;
    std::string error;
    long status;       // when it succeeds
    std::size_t body;  // bytes, when it succeeds
  } cases[] = {
      {check + "/generate_204", "", 204, 0},
      {check + "/bytes/4096", "", 200, 4096},
      {check + "/bytes/4097", invalid, 0, 0},  // refused from its declared length, before the body
      {check + "/chunked/4096", "", 200, 4096},
      {check + "/chunked/4097", tooLarge, 0, 0},
      {check + "/nowhere", invalid, 0, 0},
      {check + "/redirect?to=http://check.test/generate_204", invalid, 0, 0},
      {check + "/redirect?to=https://msg.test/", "", 200, 25},
      {"http://check.test/generate_204", "VPN downloads require HTTPS.", 0, 0},
      {"HTTPS://check.test/generate_204", "VPN downloads require HTTPS.", 0, 0},
      {"check.test/generate_204", "VPN downloads require HTTPS.", 0, 0},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    const std::string app = mb::test::errorOf([&] { reply = mb::test::runUntil(fetch(c.url, kMax, 20s)); });
    EXPECT_EQ(app, c.error) << "app: " << c.url;
    if (c.error.empty()) {
      EXPECT_EQ(reply.response.status, c.status) << c.url;
      EXPECT_EQ(reply.body.size(), c.body) << c.url;
    }
    long status = 0;
    const std::string helper = mb::test::errorOf([&] { status = helper::blockingFetchStatus(c.url, kMax, 20s); });
    EXPECT_EQ(helper, c.error) << "helper: " << c.url;
    if (c.error.empty()) {
      EXPECT_EQ(status, c.status) << c.url;
    }
  }
  // Proxy settings of the environment are never used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  EXPECT_EQ(mb::test::runUntil(fetch(check + "/generate_204", kMax, 20s)).response.status, 204);
  EXPECT_EQ(helper::blockingFetchStatus(check + "/generate_204", kMax, 20s), 204);
}

}  // namespace
}  // namespace mb::vpn
