/*
 * Collects a response body through two handlers that throw to abandon the transfer: one judges the
 * head, the other each chunk before it is stored.
 */
#include "base/net/bounded_response.h"

#include <algorithm>
#include <cstdint>

#include "base/core/url.h"

namespace mb {
namespace {

bool isHttps(const std::string& url) {
  std::optional<Url> parsed = parseUrl(url);
  return parsed && parsed->scheme == "https";
}

}  // namespace

Task<HttpReply> boundedResponse(HttpRequest request, std::shared_ptr<HttpSession> session, std::size_t maximum,
                                std::shared_ptr<CancelToken> cancel) {
  // A cleartext URL is refused outright, so nothing ever goes out unencrypted.
  if (!isHttps(request.url)) throw AppError(kHttpsRequestFailed);

  // Lives in the coroutine frame, so the handlers' references hold while `send` is awaited.
  std::string body;
  HttpHandlers handlers;
  handlers.head = [&body, maximum](const HttpResponse& head) {
    // A negative length counts as undeclared and passes; the chunk check still enforces the limit.
    const bool declaredTooLarge = head.contentLength >= 0 && static_cast<std::uint64_t>(head.contentLength) > maximum;
    if (!isHttps(head.url) || head.status < 200 || head.status > 299 || declaredTooLarge) {
      throw AppError(kHttpsRequestFailed);
    }
    body.reserve(static_cast<std::size_t>(std::max<std::int64_t>(head.contentLength, 0)));
  };
  handlers.data = [&body, maximum](std::string_view chunk) {
    // `body` never exceeds `maximum`, so the subtraction cannot wrap. With a limit of 10 and 8
    // held, 3 more bytes throw.
    if (chunk.size() > maximum - body.size()) throw AppError(kHttpsResponseTooLarge);
    body.append(chunk);
  };
  HttpResponse response = co_await session->send(std::move(request), std::move(handlers), std::move(cancel));
  co_return HttpReply{std::move(body), std::move(response)};
}

}  // namespace mb
