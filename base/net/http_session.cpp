/*
 * Sends an HTTPS request as a coroutine on the main context, one Leg per URL, and follows
 * redirects itself. The loop in run builds a Leg, awaits it while HttpClient drives the transfer,
 * then returns the response or rewrites the request for the next URL. The legs of one request
 * share a single deadline. A cancel token, the request's or the session's, ends the wait through
 * an idle source. With cookies on, a libcurl share carries the jar from leg to leg.
 */
#include "base/net/http_session.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <coroutine>
#include <cstring>
#include <exception>
#include <utility>

#include "base/async/executor.h"
#include "base/net/curl_glib.h"

namespace mb {
namespace {

// A longer chain of redirects is a loop; 16 is what the platform's own URL
// loader allows.
constexpr int kMaxRedirects = 16;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [name](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
}

}  // namespace

// One request/response exchange on one URL: the awaitable that runs the
// request's easy handle on HttpClient and reports the final head, a
// redirect to follow, or a failure.
class HttpSession::Leg {
 public:
  // The shorter idle limit wins: a session's 60 s and a request's 10 s give 10 s. The handlers are
  // copied, so the next leg can be given the same ones.
  Leg(HttpSession& session, const HttpRequest& request, const Url& url, const HttpHandlers& handlers,
      std::chrono::milliseconds remaining, const std::shared_ptr<CancelToken>& cancel)
      : session_(session),
        request_(request, url,
                 CurlLimits{remaining, std::min(session.options_.idleTimeout, request.timeout),
                            session.options_.caFile},
                 handlers, session.options_.redirects),
        cancel_(cancel) {
    if (session_.share_ != nullptr) {
      curl_easy_setopt(request_.easy(), CURLOPT_SHARE, session_.share_);
      curl_easy_setopt(request_.easy(), CURLOPT_COOKIEFILE, "");
    }
  }
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;
  // The transfer is still running here if the waiting coroutine is destroyed early. The completion
  // callback and the idle source both hold `this`, so both have to be withdrawn.
  ~Leg() {
    if (running_) HttpClient::main().stop(request_.easy());
    if (cancelSource_ != 0) g_source_remove(cancelSource_);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    running_ = true;
    // Cancelling only queues a source, so the coroutine resumes from the main loop and not inside
    // the call to cancel(), where it could destroy this Leg midway. If both tokens fire, the
    // second finds the source already pending.
    auto abort = [this] {
      if (cancelSource_ == 0) cancelSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Leg::onCancelled, this, nullptr);
    };
    if (cancel_) requestCancel_ = cancel_->onCancel(abort);
    sessionCancel_ = session_.sessionCancel_->onCancel(abort);
    HttpClient::main().start(request_.easy(), [this](CURLcode code) { finish(code, false); });
  }
  // The final response, or nullopt when a redirect to `redirect()` is due.
  std::optional<HttpResponse> await_resume() {
    // Tested first, because result() would report the abort code as a transport failure.
    if (cancelled_) throw CancelledError();
    return request_.result(code_);
  }

  const Url& redirect() const { return request_.redirect(); }
  long status() const { return request_.status(); }

 private:
  // Both endings, completed and cancelled, meet here. The outcome is stored and the registrations
  // are dropped before resume(), after which no member may be touched.
  void finish(CURLcode code, bool cancelled) {
    running_ = false;
    code_ = code;
    cancelled_ = cancelled;
    requestCancel_.reset();
    sessionCancel_.reset();
    if (cancelSource_ != 0) g_source_remove(std::exchange(cancelSource_, 0));
    waiting_.resume();  // may destroy *this
  }

  static gboolean onCancelled(gpointer data) {
    auto* leg = static_cast<Leg*>(data);
    // Cleared first: G_SOURCE_REMOVE already removes this source, and finish() would otherwise
    // remove it a second time. The handle is stopped before finish(), which may free it.
    leg->cancelSource_ = 0;
    HttpClient::main().stop(leg->request_.easy());
    leg->finish(CURLE_ABORTED_BY_CALLBACK, true);
    return G_SOURCE_REMOVE;
  }

  HttpSession& session_;
  CurlRequest request_;
  const std::shared_ptr<CancelToken>& cancel_;  // may hold null; owned by the awaiting coroutine

  std::coroutine_handle<> waiting_;
  bool running_ = false;          // started on HttpClient and not finished
  guint cancelSource_ = 0;        // pending cancel resumption, 0 when none
  CancelToken::Registration requestCancel_;
  CancelToken::Registration sessionCancel_;
  CURLcode code_ = CURLE_OK;
  bool cancelled_ = false;
};

std::shared_ptr<HttpSession> HttpSession::create(HttpSessionOptions options) {
  return std::make_shared<HttpSession>(Key{}, std::move(options));
}

HttpSession::HttpSession(Key, HttpSessionOptions options)
    : options_(std::move(options)), sessionCancel_(CancelToken::create()) {
  if (options_.cookies) {
    share_ = curl_share_init();
    if (share_ == nullptr) throw HttpError(CURLE_OUT_OF_MEMORY);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
}

HttpSession::~HttpSession() {
  // libcurl refuses to free a share that a handle still uses; the `self` held by run keeps the
  // session alive until its legs are gone.
  if (share_ != nullptr) curl_share_cleanup(share_);
}

Task<HttpResponse> HttpSession::send(HttpRequest request, HttpHandlers handlers,
                                     std::shared_ptr<CancelToken> cancel) {
  // As a parameter, the shared_ptr lives in the coroutine frame, so the caller may drop the
  // session while a request runs.
  return run(shared_from_this(), std::move(request), std::move(handlers), std::move(cancel));
}

Task<HttpResponse> HttpSession::run(std::shared_ptr<HttpSession> self, HttpRequest request,
                                    HttpHandlers handlers, std::shared_ptr<CancelToken> cancel) {
  assertMainContext();
  if (cancel) cancel->check();
  std::optional<Url> url = parseUrl(request.url);
  if (!url) throw HttpError(CURLE_URL_MALFORMAT);
  if (url->scheme != "https") throw HttpError(CURLE_UNSUPPORTED_PROTOCOL);
  const auto deadline = std::chrono::steady_clock::now() + self->options_.resourceTimeout;

  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than 1 ms left counts as expired. A zero must not reach libcurl,
    // which takes it as no time-out.
    if (remaining.count() <= 0) throw HttpError(CURLE_OPERATION_TIMEDOUT);
    Leg leg(*self, request, *url, handlers, remaining, cancel);
    std::optional<HttpResponse> response = co_await leg;
    if (response) co_return std::move(*response);

    // Sixteen redirects are followed; the seventeenth throws.
    if (redirects == kMaxRedirects) throw HttpError(CURLE_TOO_MANY_REDIRECTS);
    const Url& next = leg.redirect();
    const long status = leg.status();
    // As browsers do: 303 turns any method but HEAD into GET, and 301/302
    // turn POST into GET; the body and its type go with the old method.
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      removeHeader(request.headers, "Content-Type");
    }
    // Credentials set by the caller stay with the origin they were meant for.
    if (!sameOrigin(*url, next)) {
      // Once removed they stay removed, even if a later redirect leads back to the first origin.
      removeHeader(request.headers, "Authorization");
      removeHeader(request.headers, "Cookie");
    }
    url = next;
  }
}

void HttpSession::cancelAll() {
  // The new token is in place before the old one fires, so a leg started from then on does not
  // register with the cancelled one.
  std::shared_ptr<CancelToken> old = std::exchange(sessionCancel_, CancelToken::create());
  old->cancel();
}

std::vector<HttpCookie> HttpSession::cookies() const {
  std::vector<HttpCookie> out;
  if (share_ == nullptr) return out;
  // The jar is read through a handle, so a short-lived one is attached to the share. The list it
  // returns belongs to the caller, and CurlList frees it.
  CurlEasy easy(curl_easy_init());
  if (!easy) throw HttpError(CURLE_OUT_OF_MEMORY);
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
  curl_slist* raw = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw);
  CurlList list(raw);
  // Netscape format: domain, subdomains, path, secure, expires, name, value.
  for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
    std::string_view line = item->data;
    std::vector<std::string_view> fields;
    // Empty fields are kept, so two tabs in a row give an empty field and the later ones keep
    // their positions.
    for (std::size_t start = 0;;) {
      std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 7) continue;
    HttpCookie cookie;
    std::string_view domain = fields[0];
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (domain.starts_with(kHttpOnly)) {
      cookie.httpOnly = true;
      domain.remove_prefix(kHttpOnly.size());
    }
    cookie.domain = std::string(domain);
    cookie.includeSubdomains = fields[1] == "TRUE";
    cookie.path = std::string(fields[2]);
    cookie.secure = fields[3] == "TRUE";
    // When no number can be read, `expires` keeps its 0.
    std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
    cookie.name = std::string(fields[5]);
    cookie.value = std::string(fields[6]);
    out.push_back(std::move(cookie));
  }
  return out;
}

}  // namespace mb
