// The `zell` scheme's pure part: which bundle file a request names, its
// content type and the response headers. No WebKit here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mb::web {

// The policy every interface response carries: the page keeps to its own
// files, frames nothing and reaches the network only through the bridge.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// The interface's start page.
inline constexpr std::string_view kInterfaceStartUrl = "zell://ui/index.html";

// True when `url` parses strictly with the scheme "zell" and the host "ui",
// both exactly as written. Used by the navigation policy and the sender check.
bool isInterfaceUrl(std::string_view url);

// Percent-decodes a URL path. nullopt for a malformed escape or an escaped
// NUL, which no file name can hold.
std::optional<std::string> percentDecode(std::string_view text);

// A request resolved to a file inside the resources folder.
struct Resource {
  std::filesystem::path file;  // symbolic links resolved, inside the root
  std::string contentType;     // with the charset suffix where it belongs
};

// Resolves a request URL against `root` (already resolved with realpath).
// Throws AppError "Invalid local resource." for another scheme or host or a
// user part, and "Local resource not found." for a path outside the root,
// a ".." piece, or nothing at the path.
Resource resolveResource(const std::filesystem::path& root, std::string_view url);

// The content type of a file, by its extension exactly as written.
std::string contentTypeFor(const std::filesystem::path& file);

// Reads a whole file. A folder or unreadable file throws AppError with the
// system's text for the failure.
std::string readResource(const std::filesystem::path& file);

// The response headers, exactly three, in this order: Content-Type,
// Content-Security-Policy, X-Content-Type-Options.
std::vector<std::pair<std::string, std::string>> responseHeaders(const std::string& contentType);

}  // namespace mb::web
