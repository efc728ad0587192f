#include "helper/routed_check.h"

#include <optional>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/url.h"
#include "base/net/curl_request.h"
#include "vpn/fetch_rules.h"

namespace mb::helper {

long blockingFetchStatus(const std::string& url, std::size_t maximum, std::chrono::milliseconds timeout) {
  if (!vpn::hasExactHttpsScheme(url)) throw AppError(vpn::kDownloadsRequireHttps);
  std::optional<Url> current = parseUrl(url);
  HttpRequest request;
  request.headers.push_back({"User-Agent", vpn::kUserAgent});
  // The fetch's redirect rule: https only, however the scheme is spelt.
  RedirectPolicy httpsOnly = [](const Url&, const Url& to) { return asciiLower(to.scheme) == "https"; };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int hop = 0;; ++hop) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) throw HttpError(CURLE_OPERATION_TIMEDOUT);
    // The final head is checked before any body byte; the body is kept
    // within the fetch's limit.
    std::string body;
    HttpHandlers handlers;
    const std::string where = current->toString();
    handlers.head = [&](const HttpResponse& response) {
      vpn::checkFetchHead(response.status, where, response.contentLength, maximum);
    };
    handlers.data = [&](std::string_view bytes) { vpn::appendWithinLimit(body, bytes, maximum); };
    // The whole remaining time is also the connect and stall limit.
    CurlRequest leg(request, *current, CurlLimits{remaining, remaining, ""}, std::move(handlers), httpsOnly);
    if (std::optional<HttpResponse> response = leg.result(curl_easy_perform(leg.easy()))) return response->status;
    if (hop == vpn::kMaxFetchRedirects) throw HttpError(CURLE_TOO_MANY_REDIRECTS);
    current = leg.redirect();
  }
}

}  // namespace mb::helper
