// The helper status codec: what the helper writes is the reply the app
// reads back, and a reply with members missing or of another type reads
// those members as absent rather than failing.
#include <gtest/gtest.h>

#include "tests/vpn/helper_statuses.h"
#include "vpn/helper_status.h"

namespace mb::vpn {
namespace {

using test::connectedStatus;

TEST(HelperStatus, TheHelpersStatusIsWrittenWithItsWireKeysAndReadBack) {
  HelperStatus status = connectedStatus();
  status.pid = 4242;
  status.fairUse->dayBytes = 1200;
  status.fairUse->monthBytes = 3400;
  EXPECT_EQ(writeJson(toJson(status)),
            R"({"connected":true,"connectedAt":"2026-03-01T08:15:30Z","fairUse":{"dayBytes":1200,)"
            R"("message":"Unlimited for normal personal use.","monthBytes":3400,"throttled":false},)"
            R"("interface":"utun7","latency":42,"message":"Native VPN is active.","networkActive":true,"pid":4242,)"
            R"("probeAuthenticated":true,"stage":"connected","state":"connected"})");
  EXPECT_EQ(helperStatusFromJson(toJson(status)), status);
  HelperStatus failed = status;
  failed.state = HelperState::error;
  failed.latency.reset();
  failed.failureStage = "routed-https";
  failed.failureReason = "routed-fetch";
  const Json written = toJson(failed);
  EXPECT_FALSE(written.contains("latency"));
  EXPECT_EQ(written.at("failureStage"), "routed-https");
  EXPECT_EQ(helperStatusFromJson(written), failed);
  for (HelperState state : {HelperState::starting, HelperState::connecting, HelperState::connected,
                            HelperState::error, HelperState::stopped}) {
    EXPECT_EQ(stateFromWord(stateWord(state)), state);
  }
}

TEST(HelperStatus, MembersMissingOrOfAnotherTypeReadAsAbsent) {
  struct Case {
    const char* reply;
    HelperStatus expected;
  };
  HelperStatus pidOnly;
  pidOnly.pid = 7;
  HelperStatus stoppedOnly;
  stoppedOnly.state = HelperState::stopped;
  stoppedOnly.networkActive = false;
  HelperStatus fairUseDefaults;
  fairUseDefaults.fairUse = FairUseReport{true, 0, 0, std::nullopt};
  const Case cases[] = {
      {"{}", HelperStatus{}},
      {"[]", HelperStatus{}},
      {R"({"pid":7,"state":"Connected","connected":"true","message":5,"latency":1.5})", pidOnly},
      {R"({"pid":2147483648})", HelperStatus{}},
      {R"({"pid":-2147483649})", HelperStatus{}},
      {R"({"state":"stopped","networkActive":false,"fairUse":[]})", stoppedOnly},
      {R"({"fairUse":{"throttled":true,"dayBytes":-1,"monthBytes":"2","message":null}})", fairUseDefaults},
  };
  for (const Case& c : cases) EXPECT_EQ(helperStatusFromJson(parseJsonValue(c.reply)), c.expected) << c.reply;
}

TEST(HelperStatus, ReadyNeedsTheStateAndAllThreeFlags) {
  EXPECT_TRUE(connectedStatus().ready());
  const auto without = [](auto change) {
    HelperStatus status = connectedStatus();
    change(status);
    return status.ready();
  };
  EXPECT_FALSE(without([](HelperStatus& s) { s.state = HelperState::connecting; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.connected = false; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.probeAuthenticated = false; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.networkActive = false; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.networkActive.reset(); }));
}

}  // namespace
}  // namespace mb::vpn
