// The VPN's HTTPS download rules, shared by the app's fetch and the root
// helper's check through the tunnel (which cannot use the app's main loop):
// https only, a fixed User-Agent, the final head's checks and the byte cap,
// each with its own sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mb::vpn {

inline constexpr const char* kUserAgent = "Marrowby-Native/2";
inline constexpr const char* kDownloadsRequireHttps = "VPN downloads require HTTPS.";
inline constexpr const char* kInvalidHttpsResponse = "The HTTPS endpoint returned an invalid response.";
inline constexpr const char* kHttpsResponseTooLarge = "The HTTPS response exceeded its size limit.";
// A redirect chain longer than this fails (as the platform's loaders do).
inline constexpr int kMaxFetchRedirects = 10;

// True when the scheme is written exactly "https".
bool hasExactHttpsScheme(std::string_view url);
// The final head's rules: a status in 200-299, a final URL whose scheme is
// exactly "https", and a declared length (-1 when undeclared) of at most
// `maximum`. Throws kInvalidHttpsResponse.
void checkFetchHead(long status, std::string_view finalUrl, std::int64_t declaredLength, std::size_t maximum);
// Appends a piece of the body; one byte beyond `maximum` throws
// kHttpsResponseTooLarge.
void appendWithinLimit(std::string& body, std::string_view piece, std::size_t maximum);

}  // namespace mb::vpn
