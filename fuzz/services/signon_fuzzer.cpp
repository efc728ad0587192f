// The forum sign-on's reply and the one-time sign-in address it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/core/url.h"
#include "services/forum_rules.h"

using namespace mb::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ForumPolicy policy("forum.test", "forum.xn--fiqs8s");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)signOnReplyUrl(input);
  } catch (const std::exception&) {
  }
  // The input is tried as a whole address and as the query of a well-formed one, so that short
  // inputs also get past the scheme, host and path.
  for (const std::string& candidate : {std::string(input), "https://forum.test/sso/consume?" + std::string(input)}) {
    try {
      const std::string accepted = policy.consumptionURL(candidate);
      std::optional<mb::Url> url = mb::parseUrl(accepted);
      // An accepted address must come back unchanged, parse, and share the policy's origin. The
      // abort is not an exception, so the catch below cannot hide it.
      if (accepted != candidate || !url || !policy.sameOrigin(*url)) std::abort();
    } catch (const std::exception&) {
    }
    (void)decideNavigation(policy, candidate, size % 2 == 0, size % 3 == 0);
  }
  return 0;
}
