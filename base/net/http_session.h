// HttpSession: HTTPS requests on the main context, with one configuration.
//
// A session holds what every request sent on it shares: time-outs, an
// optional in-memory cookie jar, the redirect policy and the trust anchors.
// Transfers run on HttpClient (curl_glib.h). Redirects are followed by this
// code, never by libcurl, and only where the policy allows; a redirect that
// is not followed becomes the final response. Each request is set up by
// CurlRequest (curl_request.h), as every libcurl request of the program. Proxies are never used, and
// only "https" URLs are sent.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/core/app_error.h"
#include "base/core/url.h"
#include "base/net/curl_request.h"
#include "base/net/http_cookie.h"

namespace mb {

struct HttpSessionOptions {
  std::chrono::milliseconds idleTimeout{60000};  // longest wait for further data
  std::chrono::milliseconds resourceTimeout{std::chrono::hours(24 * 7)};  // a whole request, redirects included
  bool cookies = false;  // keep cookies in memory and send them back
  RedirectPolicy redirects = followHttpsOnly;
  std::string caFile;  // PEM trust anchors used instead of the system's; "" for the system's
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  static std::shared_ptr<HttpSession> create(HttpSessionOptions options = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends `request` and gives the final head once the whole body has gone to
  // `handlers.data`. Transport failures are HttpError; a cancel through
  // `cancel` or cancelAll() is CancelledError. Main context only.
  Task<HttpResponse> send(HttpRequest request, HttpHandlers handlers,
                          std::shared_ptr<CancelToken> cancel = nullptr);

  // Cancels every request in progress; later requests work as before.
  void cancelAll();

  // The cookies in the jar (none when the session keeps no cookies).
  std::vector<HttpCookie> cookies() const;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  HttpSession(Key, HttpSessionOptions options);

 private:
  class Leg;
  static Task<HttpResponse> run(std::shared_ptr<HttpSession> self, HttpRequest request,
                                HttpHandlers handlers, std::shared_ptr<CancelToken> cancel);

  HttpSessionOptions options_;
  CURLSH* share_ = nullptr;                 // owned; the cookie jar when cookies are on
  std::shared_ptr<CancelToken> sessionCancel_;  // cancelled and replaced by cancelAll()
};

}  // namespace mb
