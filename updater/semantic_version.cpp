#include "updater/semantic_version.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/regex.h"

namespace mb::updater {
namespace {

constexpr std::string_view kVersionPattern =
    "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(?:\\.((?:0|[1-9][0-9]*)))?"
    "(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$";

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

bool numeric(std::string_view identifier) {
  return std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digit texts without leading zeros order by length, then by bytes.
bool numberBelow(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (!matches(rest, kVersionPattern)) throw AppError("Invalid version: " + std::string(text));

  // The whole text matched, so its pieces can be cut by their separators:
  // build metadata after the first "+", the prerelease after the first "-"
  // (the core holds only digits and dots).
  rest = rest.substr(0, rest.find('+'));
  SemanticVersion version;
  const std::size_t dash = rest.find('-');
  version.core_ = split(rest.substr(0, dash), '.');
  if (dash != std::string_view::npos) version.prerelease_ = split(rest.substr(dash + 1), '.');
  for (const std::string& identifier : version.prerelease_) {
    if (identifier.size() > 1 && identifier[0] == '0' && numeric(identifier)) {
      throw AppError("Invalid prerelease number.");
    }
  }
  return version;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  static const std::string kZero = "0";
  const std::size_t n = std::max(a.core_.size(), b.core_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = i < a.core_.size() ? a.core_[i] : kZero;
    const std::string& y = i < b.core_.size() ? b.core_[i] : kZero;
    if (x != y) return numberBelow(x, y);
  }
  if (a.prerelease_.empty() || b.prerelease_.empty()) {
    // A prerelease comes before the release it leads to.
    return !a.prerelease_.empty() && b.prerelease_.empty();
  }
  const std::size_t shared = std::min(a.prerelease_.size(), b.prerelease_.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string& x = a.prerelease_[i];
    const std::string& y = b.prerelease_[i];
    if (x == y) continue;
    const bool xNumeric = numeric(x);
    const bool yNumeric = numeric(y);
    if (xNumeric && yNumeric) return numberBelow(x, y);
    if (xNumeric != yNumeric) return xNumeric;  // numbers sort before words
    return x < y;                               // ASCII byte order
  }
  return a.prerelease_.size() < b.prerelease_.size();
}

}  // namespace mb::updater
