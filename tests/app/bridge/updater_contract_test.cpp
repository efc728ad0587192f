// The update status as the page receives it: three keys at start, exactly
// seven from the first change on.
#include <gtest/gtest.h>

#include "app/bridge/updater_contract.h"

namespace mb {
namespace {

// Hand-built UpdateStatus values go through bridge::updateStatusJson, and the JSON that comes back
// is compared. The optional Details member picks the form: without it the short one, with it the
// long one that adds `status`, both versions and the channel. The second test runs its table of
// states through the long form, because only that one carries `status` beside `state`.
TEST(UpdaterContract, GivesThePagesKeysOfEachForm) {
  const updater::UpdateStatus start{updater::UpdateState::idle, "Ready to check for updates.", std::nullopt,
                                    std::nullopt};
  // Comparing the dumped text pins the exact key set, and that an absent percent is written as
  // null, not left out.
  EXPECT_EQ(bridge::updateStatusJson(start).dump(),
            R"({"message":"Ready to check for updates.","percent":null,"state":"idle"})");

  // The fraction 12.3456 must come out unrounded.
  const updater::UpdateStatus downloading{updater::UpdateState::downloading, "Downloading Marrowby 2.1.0\u2026",
                                          12.3456, updater::UpdateStatus::Details{"2.0.0", "beta", "2.1.0"}};
  EXPECT_EQ(bridge::updateStatusJson(downloading),
            Json({{"state", "downloading"},
                  {"status", "downloading"},
                  {"message", "Downloading Marrowby 2.1.0\u2026"},
                  {"currentVersion", "2.0.0"},
                  {"channel", "beta"},
                  {"percent", 12.3456},
                  {"version", "2.1.0"}}));

  // Idle again, but with Details: the form follows Details, not the state.
  const updater::UpdateStatus changed{updater::UpdateState::idle, "Update channel changed. Check for updates again.",
                                      std::nullopt, updater::UpdateStatus::Details{"2.0.0", "stable", std::nullopt}};
  const Json json = bridge::updateStatusJson(changed);
  // Seven keys here mean that the two empty values below still keep their keys.
  EXPECT_EQ(json.size(), 7u);
  EXPECT_TRUE(json["percent"].is_null());
  EXPECT_TRUE(json["version"].is_null());
}

// The page's panel and its strings key on these words.
TEST(UpdaterContract, NamesEachStateWithThePagesWord) {
  using updater::UpdateState;
  // A new state needs its own row, since the loop checks only what is listed.
  const std::pair<UpdateState, const char*> cases[] = {
      {UpdateState::idle, "idle"},           {UpdateState::checking, "checking"},
      {UpdateState::upToDate, "up-to-date"}, {UpdateState::downloading, "downloading"},
      {UpdateState::ready, "ready"},         {UpdateState::installing, "installing"},
      {UpdateState::error, "error"},
  };
  for (const auto& [state, word] : cases) {
    const updater::UpdateStatus status{state, "", std::nullopt, updater::UpdateStatus::Details{}};
    const Json json = bridge::updateStatusJson(status);
    EXPECT_EQ(json["state"], word);
    EXPECT_EQ(json["status"], word);
  }
}

}  // namespace
}  // namespace mb
