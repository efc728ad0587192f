// A strict RFC 3986 URL: parsed as written, never repaired or normalised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mb {

// The components of an absolute URL with an authority, each exactly as
// written (no case folding, no percent-decoding). `host` of an IP literal
// keeps its brackets.
struct Url {
  std::string scheme;               // as written, e.g. "https"
  std::optional<std::string> user;  // userinfo before '@', when present
  std::string host;                 // reg-name, IPv4 or "[v6]"; may be empty
  std::optional<int> port;          // present when written (0-65535)
  std::string path;                 // "" or starting with '/'
  std::optional<std::string> query;     // after '?', without it
  std::optional<std::string> fragment;  // after '#', without it

  bool operator==(const Url&) const = default;

  // The URL rebuilt from its components.
  std::string toString() const;
  // The port, or the scheme's default (http 80, https 443, ws 80, wss 443),
  // or -1 for another scheme without a port.
  int effectivePort() const;
  // "scheme://host[:port]" as written.
  std::string origin() const;
};

// True when scheme, host and port are equal as written: the texts exactly,
// and the optional port as an optional (an explicit 443 differs from none).
bool sameOrigin(const Url& a, const Url& b);

// Parses an absolute URL with an authority ("scheme://..."). Refuses (nullopt)
// anything RFC 3986 does not allow: blanks, controls or non-ASCII anywhere, a
// bad percent escape, a bad port, a malformed IP literal. Stricter than the
// RFC, it also refuses an empty port ("host:") and IPv6 zone identifiers.
std::optional<Url> parseUrl(std::string_view text);

// Resolves a reference (absolute, "//host", "/path", "path", "?q", "#f", "")
// against an absolute base as RFC 3986 section 5.2 says, removing dot
// segments. nullopt when the reference is not valid RFC 3986, or is absolute
// without an authority.
std::optional<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace mb
