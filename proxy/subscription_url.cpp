#include "base/core/app_error.h"
#include "base/core/unicode.h"
#include "base/core/url.h"
#include "proxy/subscription.h"
#include "proxy/internal.h"

namespace mb::proxy {

std::string validateClashSubscriptionURL(std::string_view text) {
  const std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) throw AppError("Enter a Clash subscription URL.");
  if (graphemeCount(trimmed) > kMaxSubscriptionUrlCharacters) throw AppError("The subscription URL is too long.");
  const auto url = parseUrl(trimmed);
  if (!url || asciiLower(url->scheme) != "https") throw AppError("Subscription URLs must use https://.");
  if (url->user) throw AppError("Subscription URLs must not embed usernames or passwords.");
  if (url->host.empty()) throw AppError("Enter a complete https:// subscription URL.");
  return trimmed;
}

}  // namespace mb::proxy
