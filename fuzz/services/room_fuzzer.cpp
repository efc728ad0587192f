// Room texts typed into the campus directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/campus_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<int> building = mb::services::buildingNumber(input);
  // A number that is read must be from 1 to 12. Text without one is fine, and the lookup below
  // then runs with no building.
  if (building && (*building < 1 || *building > 12)) std::abort();
  (void)mb::services::campusLookup(input, building);
  return 0;
}
