// Release versions: semantic versions with an optional fourth core number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mb::updater {

// A parsed version. It has an order and no equality: two versions of which
// neither is lower are equivalent (1.2.3 and 1.2.3.0, or 1.2.3 and 1.2.3+b).
class SemanticVersion {
 public:
  // Accepts one leading lower-case "v", then MAJOR.MINOR.PATCH[.FOURTH]
  // [-PRERELEASE][+BUILD] as a whole text. Throws AppError "Invalid version: "
  // + `text` as given, or "Invalid prerelease number." for a numeric
  // prerelease identifier with a leading zero. Build metadata is dropped.
  static SemanticVersion parse(std::string_view text);

  // The three or four core numbers as digit texts, without leading zeros.
  const std::vector<std::string>& core() const { return core_; }
  // The dot-separated prerelease identifiers; empty for a release.
  const std::vector<std::string>& prerelease() const { return prerelease_; }

  // Precedence: core numbers by value (a missing fourth counts as 0), then a
  // prerelease below its release, then identifier by identifier.
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);

 private:
  SemanticVersion() = default;

  std::vector<std::string> core_;
  std::vector<std::string> prerelease_;
};

}  // namespace mb::updater
