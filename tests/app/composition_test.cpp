#include <gtest/gtest.h>

#include "app/composition.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

// A first start gets each owner's default: the look and reminders, the
// channel of this version, an empty to-do list and a signed-out snapshot.
TEST(StoreDefaults, GiveEveryOwnersFirstValue) {
  test::TempDir dir;
  EXPECT_EQ(storeDefaults(dir.path(), "2.1.0"), Json::parse(R"({"accent":"default","appearance":"system",
      "channel":"stable","reminders":true,
      "snapshot":{"assignments":[],"attendance":[],"courses":[],"schedule":[]},"todos":[]})"));
  EXPECT_EQ(storeDefaults(dir.path(), "2.1.0-beta.1")["channel"], "beta");
}

}  // namespace
}  // namespace mb
