// The update status as the page receives it: three keys at start, exactly
// seven from the first change on.
#include <gtest/gtest.h>

#include "app/bridge/updater_contract.h"

namespace mb {
namespace {

TEST(UpdaterContract, GivesThePagesKeysOfEachForm) {
  const updater::UpdateStatus start{"idle", "Ready to check for updates.", std::nullopt, std::nullopt};
  EXPECT_EQ(bridge::updateStatusJson(start).dump(),
            R"({"message":"Ready to check for updates.","percent":null,"state":"idle"})");

  const updater::UpdateStatus downloading{"downloading", "Downloading Marrowby 2.1.0\u2026", 12.3456,
                                          updater::UpdateStatus::Details{"2.0.0", "beta", "2.1.0"}};
  EXPECT_EQ(bridge::updateStatusJson(downloading),
            Json({{"state", "downloading"},
                  {"status", "downloading"},
                  {"message", "Downloading Marrowby 2.1.0\u2026"},
                  {"currentVersion", "2.0.0"},
                  {"channel", "beta"},
                  {"percent", 12.3456},
                  {"version", "2.1.0"}}));

  const updater::UpdateStatus changed{"idle", "Update channel changed. Check for updates again.", std::nullopt,
                                      updater::UpdateStatus::Details{"2.0.0", "stable", std::nullopt}};
  const Json json = bridge::updateStatusJson(changed);
  EXPECT_EQ(json.size(), 7u);
  EXPECT_TRUE(json["percent"].is_null());
  EXPECT_TRUE(json["version"].is_null());
}

}  // namespace
}  // namespace mb
