// A strict RFC 3986 URL: parsed as written, never repaired or normalised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mb {

// The components of an absolute URL, each exactly as written (no case
// folding, no percent-decoding). `host` of an IP literal keeps its brackets.
struct Url {
  std::string scheme;               // as written, e.g. "https"
  std::optional<std::string> user;  // userinfo before '@', when present
  std::string host;                 // reg-name, IPv4 or "[v6]"; may be empty
  std::optional<int> port;          // present when written (0-65535)
  std::string path;                 // "" or starting with '/'
  std::optional<std::string> query;     // after '?', without it
  std::optional<std::string> fragment;  // after '#', without it

  // The URL rebuilt from its components.
  std::string toString() const;
  // The port, or the scheme's default (http 80, https 443, ws 80, wss 443).
  int effectivePort() const;
  // "scheme://host[:port]" in lower case, for same-origin checks.
  std::string origin() const;
};

// Parses an absolute URL with an authority ("scheme://..."). Refuses (nullopt)
// anything RFC 3986 does not allow: blanks or controls anywhere, a bad
// percent escape, a bad port, a malformed IP literal.
std::optional<Url> parseUrl(std::string_view text);

// Resolves a reference (absolute, "//host", "/path", "path", "?q", "#f")
// against an absolute base, removing dot segments. nullopt when invalid.
std::optional<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace mb
