// The VPN's bounded HTTPS download: https only (also after redirects), no
// proxy, a byte cap and a time-out, and its own two sentences for a bad head
// and an oversized body. The head and size rules are shared with the root
// helper's check through the tunnel, which cannot use the app's main loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/net/bounded_response.h"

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

// Downloads `url` on the app's main context.
Task<HttpReply> fetch(std::string url, std::size_t maximum, std::chrono::milliseconds timeout);

}  // namespace mb::vpn
