/*
 * Fetches one HTTPS address and returns its body, with a gate at each stage: the address before
 * sending, the head when it arrives, and the size as bytes stream in. The constructor fixes the
 * allowed hosts and a session without cookies or redirects, which later fetches share. The head
 * and data handlers enforce their gates by throwing.
 */
#include "services/user_http.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/identity.h"
#include "base/core/url.h"

namespace mb::services {
namespace {

// The response head's checks; throwing here ends the transfer before any
// body byte is read.
void checkHead(const HttpResponse& head, const std::string& requestHost, std::size_t maximum) {
  const bool success = head.status >= 200 && head.status <= 299;
  std::optional<Url> final = parseUrl(head.url);
  // An address that does not parse leaves this empty, so it cannot match the requested host.
  const std::string finalHost = final ? final->host : std::string();
  // A negative length skips this test, and the data handler's running limit decides instead.
  const bool tooLong = head.contentLength >= 0 && static_cast<std::uint64_t>(head.contentLength) > maximum;
  if (!success || finalHost != requestHost || tooLong) throw AppError(kRemoteServiceFailed);
}

}  // namespace

// Hosts are stored in lower case because bounded() lowers the requested host before searching the
// list.
UserHttp::UserHttp(const ServiceHosts& hosts, std::string caFile)
    : allowed_{asciiLower(hosts.translate), asciiLower(hosts.myMemory), asciiLower(hosts.service),
               asciiLower(hosts.forum)} {
  HttpSessionOptions options;
  options.idleTimeout = kUserHttpIdleTimeout;
  options.resourceTimeout = kUserHttpFetchTimeout;
  options.cookies = false;
  options.redirects = {};  // an empty policy follows no redirect
  options.caFile = std::move(caFile);
  session_ = HttpSession::create(std::move(options));
}

Task<std::string> UserHttp::bounded(HttpRequest request, std::size_t maximum, std::shared_ptr<CancelToken> cancel) {
  // The scheme is compared as written, so "HTTPS" is refused.
  std::optional<Url> url = parseUrl(request.url);
  if (!url || url->scheme != "https" || url->user) throw AppError(kSecureAddressRequired);
  const std::string host = asciiLower(url->host);
  const bool allowed = std::find(allowed_.begin(), allowed_.end(), host) != allowed_.end();
  if (!allowed || (url->port && *url->port != 443)) throw AppError(kAddressNotAllowed);

  request.headers.push_back({"User-Agent", "Marrowby/" + AppIdentity::version()});
  // Shared between this coroutine and the data handler, which is moved into the session.
  auto body = std::make_shared<std::string>();
  HttpHandlers handlers;
  const std::string requestHost = url->host;
  handlers.head = [requestHost, maximum](const HttpResponse& head) { checkHead(head, requestHost, maximum); };
  handlers.data = [body, maximum](std::string_view bytes) {
    // Subtracting cannot wrap, since the body never exceeds `maximum`, while adding the sizes
    // could. With maximum 10 and 7 bytes held, 4 more fail because 4 > 3.
    if (bytes.size() > maximum - body->size()) throw AppError(kRemoteResponseTooLarge);
    body->append(bytes);
  };
  co_await session_->send(std::move(request), std::move(handlers), std::move(cancel));
  co_return std::move(*body);
}

}  // namespace mb::services
