/*
 * Checks a download's scheme, final head and growing body, throwing at the first breach.
 */
#include "vpn/fetch_rules.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/url.h"

namespace mb::vpn {

bool hasExactHttpsScheme(std::string_view url) {
  const std::optional<Url> parsed = parseUrl(url);
  return parsed && parsed->scheme == "https";
}

void checkFetchHead(long status, std::string_view finalUrl, std::int64_t declaredLength, std::size_t maximum) {
  // Negative means undeclared and is tested before the cast, which would make -1 huge.
  const bool lengthOk = declaredLength < 0 || static_cast<std::uint64_t>(declaredLength) <= maximum;
  if (status < 200 || status > 299 || !hasExactHttpsScheme(finalUrl) || !lengthOk) {
    throw AppError(kInvalidHttpsResponse);
  }
}

void appendWithinLimit(std::string& body, std::string_view piece, std::size_t maximum) {
  // With a cap of 10 and 8 bytes held, 3 more throw and leave the body unchanged.
  if (piece.size() > maximum - std::min(maximum, body.size())) throw AppError(kHttpsResponseTooLarge);
  body.append(piece);
}

}  // namespace mb::vpn
