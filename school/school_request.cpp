/*
 * Opens sessions bound to one portal origin and sends single requests over them. The origin is
 * compared at three points: on the resolved target, at each redirect the session is asked about,
 * and on the reply's final address. A caller gets the body only after the last comparison and the
 * UTF-8 check have passed.
 */
#include "school/school_request.h"

#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/unicode.h"
#include "base/net/bounded_response.h"

namespace mb::school {

std::shared_ptr<HttpSession> schoolSession(const Url& origin, SchoolTimeouts timeouts) {
  HttpSessionOptions options;
  options.idleTimeout = timeouts.idle;
  options.resourceTimeout = timeouts.resource;
  options.cookies = true;
  // The lambda owns a copy of the origin because the session asks it about redirects after this
  // function has returned.
  options.redirects = [origin](const Url&, const Url& to) { return sameOrigin(to, origin); };
  return HttpSession::create(std::move(options));
}

Task<std::string> request(PortalLink link, PortalRequest request) {
  const Url origin = link.origin;
  std::optional<Url> target = resolveUrl(origin, request.path);
  // A full URL resolves to itself, so one naming another host stops here before anything is sent.
  if (!target || !sameOrigin(*target, origin)) throw AppError(kOutsideServer);

  HttpRequest http;
  http.method = std::move(request.method);
  http.url = target->toString();
  http.body = std::move(request.body);
  http.timeout = kRequestTimeout;
  http.headers.push_back({"User-Agent", "Marrowby/" + AppIdentity::version()});
  if (request.contentType) http.headers.push_back({"Content-Type", *request.contentType});
  if (request.referrer) http.headers.push_back({"Referer", *request.referrer});

  HttpReply reply = co_await boundedResponse(std::move(http), std::move(link.http), kMaxPageBytes, std::move(link.cancel));

  std::optional<Url> final = parseUrl(reply.response.url);
  if (!final || !sameOrigin(*final, origin)) throw AppError(kRedirectedOutside);
  if (!isValidUtf8(reply.body)) throw AppError(kUnsupportedEncoding);
  co_return std::move(reply.body);
}

}  // namespace mb::school
