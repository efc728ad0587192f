// The strict URL parser and resolver. Input: a base URL, a newline, then a
// reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/url.h"

namespace {

// A URL rebuilt from its parts must parse back to the same parts.
void checkRoundTrip(const mb::Url& url) {
  std::optional<mb::Url> again = mb::parseUrl(url.toString());
  if (!again || *again != url) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view baseText = input.substr(0, newline);
  const std::string_view reference = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  std::optional<mb::Url> base = mb::parseUrl(baseText);
  if (!base) base = mb::parseUrl("https://a/b/c/d;p?q");
  checkRoundTrip(*base);
  std::optional<mb::Url> resolved = mb::resolveUrl(*base, reference);
  if (resolved) {
    checkRoundTrip(*resolved);
    // A reference with a path leaves no dot segments, so resolving the
    // result's own absolute path again changes nothing.
    const std::string& path = resolved->path;
    const bool hadPath = !reference.empty() && reference[0] != '?' && reference[0] != '#';
    if (hadPath && path.size() > 1 && path[0] == '/' && path[1] != '/') {
      std::optional<mb::Url> again = mb::resolveUrl(*resolved, path);
      if (!again || again->path != path) __builtin_trap();
    }
  }
  return 0;
}
