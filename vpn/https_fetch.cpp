/*
 * Downloads one body into memory in a coroutine. The URL's scheme is checked before a session
 * exists, and a session callback checks redirect targets. The cap is applied first to the
 * announced length, then to the pieces as they arrive.
 */
#include "vpn/https_fetch.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/net/http_session.h"

namespace mb::vpn {
namespace {

// The body buffer is reserved up to this size at once; larger bodies grow it.
constexpr std::size_t kInitialReservation = 65536;

}  // namespace

Task<HttpReply> fetch(std::string url, std::size_t maximum, std::chrono::milliseconds timeout) {
  if (!hasExactHttpsScheme(url)) throw AppError(kDownloadsRequireHttps);
  HttpSessionOptions options;
  options.idleTimeout = timeout;
  options.resourceTimeout = timeout;
  options.redirects = [](const Url&, const Url& to) { return asciiLower(to.scheme) == "https"; };
  auto session = HttpSession::create(std::move(options));

  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.headers.push_back({"User-Agent", kUserAgent});
  HttpReply reply;
  // A maximum of 1000 reserves 1000 bytes, one of 1000000 only 65536.
  reply.body.reserve(std::min(maximum, kInitialReservation));
  HttpHandlers handlers;
  handlers.head = [maximum](const HttpResponse& head) {
    checkFetchHead(head.status, head.url, head.contentLength, maximum);
  };
  // The handler holds a reference into reply, which stays in the coroutine's frame while send is
  // awaited.
  handlers.data = [&body = reply.body, maximum](std::string_view piece) { appendWithinLimit(body, piece, maximum); };
  reply.response = co_await session->send(std::move(request), std::move(handlers));
  co_return reply;
}

}  // namespace mb::vpn
