// The helper status codec: what the helper writes is the reply the app
// reads back, and a reply with members missing or of another type reads
// those members as absent rather than failing.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "tests/vpn/helper_statuses.h"
#include "vpn/helper_status.h"

namespace mb::vpn {
namespace {

using test::connectedStatus;

// Checks both directions of the helper status codec: toJson turns a HelperStatus into JSON and
// helperStatusFromJson turns JSON back into a HelperStatus. The tests mostly compare whole structs
// with ==, so a member that is lost, invented or misread fails the comparison. One test pins the
// exact text, one walks tables of state, stage and reason words, and two feed replies with unknown
// words or wrong types. The last starts from connectedStatus() and breaks one condition of ready()
// at a time.
TEST(HelperStatus, TheHelpersStatusIsWrittenWithItsWireKeysAndReadBack) {
  HelperStatus status = connectedStatus();
  status.pid = 4242;
  status.fairUse->dayBytes = 1200;
  status.fairUse->monthBytes = 3400;
  // The comparison is on the whole text, so it pins the key names, their alphabetical order at
  // both levels, and that the unset failureStage and failureReason leave no key behind.
  EXPECT_EQ(writeJson(toJson(status)),
            R"({"connected":true,"connectedAt":"2026-03-01T08:15:30Z","fairUse":{"dayBytes":1200,)"
            R"("message":"Unlimited for normal personal use.","monthBytes":3400,"throttled":false},)"
            R"("interface":"utun7","latency":42,"message":"Native VPN is active.","networkActive":true,"pid":4242,)"
            R"("probeAuthenticated":true,"stage":"connected","state":"connected"})");
  EXPECT_EQ(helperStatusFromJson(toJson(status)), status);
  // The copy keeps stage at connected while failureStage becomes routedHttps, so the two members
  // have to travel separately.
  HelperStatus failed = status;
  failed.state = HelperState::error;
  failed.latency.reset();
  failed.failureStage = HelperStage::routedHttps;
  failed.failureReason = FailureReason::routedFetch;
  const Json written = toJson(failed);
  // An empty optional is written as a missing key, not as null.
  EXPECT_FALSE(written.contains("latency"));
  EXPECT_EQ(written.at("failureStage"), "routed-https");
  EXPECT_EQ(written.at("failureReason"), "routed-fetch");
  EXPECT_EQ(helperStatusFromJson(written), failed);
}

// The words are the wire's: the helper writes them and the app reads them
// back, so each is pinned here, and every value has its own word.
TEST(HelperStatus, EachStateStageAndReasonHasItsOwnWireWord) {
  const std::pair<HelperState, const char*> states[] = {
      {HelperState::starting, "starting"}, {HelperState::connecting, "connecting"},
      {HelperState::connected, "connected"}, {HelperState::error, "error"}, {HelperState::stopped, "stopped"}};
  const std::pair<HelperStage, const char*> stages[] = {
      {HelperStage::listener, "listener"},         {HelperStage::resolve, "resolve"},
      {HelperStage::proxyProbe, "proxy-probe"},    {HelperStage::utun, "utun"},
      {HelperStage::networkPlan, "network-plan"},  {HelperStage::routedHttps, "routed-https"},
      {HelperStage::connected, "connected"},       {HelperStage::cleanup, "cleanup"},
      {HelperStage::recovery, "recovery"}};
  const std::pair<FailureReason, const char*> reasons[] = {
      {FailureReason::setup, "setup"},
      {FailureReason::routedFetch, "routed-fetch"},
      {FailureReason::activePlan, "active-plan"},
      {FailureReason::physicalNetwork, "physical-network"},
      {FailureReason::proxyHealth, "proxy-health"},
      {FailureReason::proxyEscape, "proxy-escape"},
      {FailureReason::tunRead, "tun-read"},
      {FailureReason::tunWrite, "tun-write"}};
  // Each word maps both ways, is written and read back in its members, and
  // no two values of one list share a word.
  const auto check = [](const auto& table, auto wordOf, auto fromWord, auto setMembers) {
    // A set keeps one copy of equal words, so two values sharing a word would leave it smaller
    // than the table. The tables are filled by hand: a new enum value is covered once it gets its
    // row here.
    std::set<std::string> words;
    for (const auto& [value, word] : table) {
      EXPECT_STREQ(wordOf(value), word);
      EXPECT_EQ(fromWord(word), value) << word;
      words.insert(word);
      // A fresh status per row has just the members under test set, so the comparison also fails
      // if the word leaks into another member.
      HelperStatus status;
      setMembers(status, value);
      EXPECT_EQ(helperStatusFromJson(toJson(status)), status) << word;
    }
    EXPECT_EQ(words.size(), std::size(table));
  };
  check(states, stateWord, stateFromWord, [](HelperStatus& s, HelperState state) { s.state = state; });
  // Stage words serve two members, so both are set and each must survive the round trip.
  check(stages, stageWord, stageFromWord, [](HelperStatus& s, HelperStage stage) {
    s.stage = stage;
    s.failureStage = stage;
  });
  check(reasons, reasonWord, reasonFromWord, [](HelperStatus& s, FailureReason reason) { s.failureReason = reason; });
}

// A word the codec does not list is refused, whatever its likeness to one
// that is: read back, its member is absent.
TEST(HelperStatus, AnUnlistedWordReadsAsAbsent) {
  // Near misses in case, trailing space or newline, separator and length: words must match
  // exactly, without trimming or prefix matching.
  const char* unlisted[] = {"", "Connected", "connected ", "proxyProbe", "proxy_probe", "routed", "tun", "setup\n",
                            "recovering"};
  for (const char* word : unlisted) {
    EXPECT_FALSE(stateFromWord(word)) << word;
    EXPECT_FALSE(stageFromWord(word)) << word;
    EXPECT_FALSE(reasonFromWord(word)) << word;
    const HelperStatus read =
        helperStatusFromJson(Json{{"state", word}, {"stage", word}, {"failureStage", word}, {"failureReason", word}});
    EXPECT_EQ(read, HelperStatus{}) << word;
  }
  // Each list's words belong to that member only.
  EXPECT_FALSE(stageFromWord("starting"));
  EXPECT_FALSE(reasonFromWord("resolve"));
  EXPECT_FALSE(stateFromWord("cleanup"));
  // Each word here is valid in another list: "error" is a state, "tun-read" a reason and
  // "routed-https" a stage.
  const HelperStatus crossed = helperStatusFromJson(
      Json{{"stage", "error"}, {"failureStage", "tun-read"}, {"failureReason", "routed-https"}});
  EXPECT_EQ(crossed, HelperStatus{});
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
  // A flag that was sent as false stays distinct from one that was not sent.
  stoppedOnly.networkActive = false;
  HelperStatus fairUseDefaults;
  // A fairUse object yields a report even when its members are unusable: -1 and "2" both become 0
  // and a null message becomes absent. An array in its place yields no report, as the stoppedOnly
  // row shows.
  fairUseDefaults.fairUse = FairUseReport{true, 0, 0, std::nullopt};
  // The two lone pids lie one step outside the 32-bit range, 2147483647 and -2147483648, and must
  // read as absent instead of wrapping round.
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
  // Each call starts from a new ready status, so the single change is what makes ready() false.
  const auto without = [](auto change) {
    HelperStatus status = connectedStatus();
    change(status);
    return status.ready();
  };
  EXPECT_FALSE(without([](HelperStatus& s) { s.state = HelperState::connecting; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.connected = false; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.probeAuthenticated = false; }));
  EXPECT_FALSE(without([](HelperStatus& s) { s.networkActive = false; }));
  // A flag that is absent counts against readiness just as false does.
  EXPECT_FALSE(without([](HelperStatus& s) { s.networkActive.reset(); }));
}

}  // namespace
}  // namespace mb::vpn
