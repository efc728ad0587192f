// The Clash subscription reader: the address check, and the text (JSON or a
// strict YAML subset) to node dictionaries keyed like ProxyNode's JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/json_util.h"

namespace mb::proxy {

inline constexpr std::size_t kMaxSubscriptionBytes = 2097152;
inline constexpr std::size_t kMaxSubscriptionUrlCharacters = 2048;
inline constexpr std::size_t kMaxSubscriptionNodes = 2048;
inline constexpr std::size_t kMaxNodeNameBytes = 1024;
inline constexpr std::size_t kMaxServerBytes = 253;
inline constexpr int kMaxFlowDepth = 7;

// The trimmed address when it is a complete https URL without user info;
// otherwise throws AppError.
std::string validateClashSubscriptionURL(std::string_view text);

namespace SubscriptionImporter {
// The node dictionaries of a subscription, never empty; throws AppError.
std::vector<Json> nodes(std::string_view text);
}  // namespace SubscriptionImporter

}  // namespace mb::proxy
