// The Clash subscription reader: the address check, and the text (JSON or a
// strict YAML subset) to node dictionaries keyed like ProxyNode's JSON form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/json_util.h"

namespace mb::proxy {

// A subscription's text: real ones with a few hundred nodes stay far below
// 2 MiB, and the reader holds the text and its graphemes at once.
inline constexpr std::size_t kMaxSubscriptionBytes = 2097152;
// The address the user enters: longer than any real subscription link and
// within what servers accept in a request line.
inline constexpr std::size_t kMaxSubscriptionUrlCharacters = 2048;
// Nodes read from one subscription: many times a provider's list, while
// bounding the list the app keeps and shows.
inline constexpr std::size_t kMaxSubscriptionNodes = 2048;
// A node's name is shown in a list; 1 KiB holds any real label.
inline constexpr std::size_t kMaxNodeNameBytes = 1024;
// A server is a DNS name (at most 253 characters) or a numeric address.
inline constexpr std::size_t kMaxServerBytes = 253;
// Flow values nest a node's options a few levels deep; 7 levels bound the
// reader's recursion.
inline constexpr int kMaxFlowDepth = 7;

// The trimmed address when it is a complete https URL without user info;
// otherwise throws AppError.
std::string validateClashSubscriptionURL(std::string_view text);

// The node dictionaries of a subscription, never empty; throws AppError.
std::vector<Json> subscriptionNodes(std::string_view text);

}  // namespace mb::proxy
