// Requests to the school portal: every exchange stays on the portal's origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/core/url.h"
#include "base/net/http_session.h"

namespace mb::school {

// One portal answer: the largest real pages (a year of scores) are a few
// hundred kilobytes, and each is held whole for the parser.
inline constexpr std::size_t kMaxPageBytes = 4194304;
// Every request, redirects included: a portal slower than this is down.
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr const char* kOutsideServer = "Refusing a request outside the school server.";
inline constexpr const char* kRedirectedOutside = "The school redirected outside its trusted origin.";
inline constexpr const char* kUnsupportedEncoding = "The school returned an unsupported text encoding.";

// The time-outs of a sign-in attempt's session.
struct SchoolTimeouts {
  std::chrono::milliseconds idle{25000};      // longest wait for further data
  std::chrono::milliseconds resource{60000};  // one whole request, redirects included
};

// A session whose redirects are followed only on `origin` (same scheme, host
// and optional port), with its own in-memory cookie jar.
std::shared_ptr<HttpSession> schoolSession(const Url& origin, SchoolTimeouts timeouts);

// Where portal requests go: one sign-in's session on the portal's origin,
// and the token that ends every request on it.
struct PortalLink {
  std::shared_ptr<HttpSession> http;
  Url origin;
  std::shared_ptr<CancelToken> cancel;
};

// One request to the portal.
struct PortalRequest {
  std::string path;                        // a path, or a full URL, on the origin
  std::string method = "GET";
  std::optional<std::string> body;
  std::optional<std::string> contentType;  // sent only when given
  std::optional<std::string> referrer;     // sent only when given
};

// Sends one request over `link` and gives the body as UTF-8 text. The path
// must stay on the origin, before sending (kOutsideServer) and after
// redirects (kRedirectedOutside). Headers: User-Agent "Marrowby/<version>",
// plus Content-Type and Referer only when given. Size and status failures
// are boundedResponse's; a body that is not UTF-8 fails with
// kUnsupportedEncoding.
Task<std::string> request(PortalLink link, PortalRequest request);

}  // namespace mb::school
