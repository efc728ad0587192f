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
// One response head, all lines together: real heads are a few kilobytes,
// and the lines are kept in memory until the body starts.
constexpr std::size_t kMaxHeadBytes = 262144;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return g_ascii_isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [name](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool followHttpsOnly(const Url&, const Url& to) { return to.scheme == "https"; }

// One request/response exchange on one URL: the awaitable that runs an easy
// handle on HttpClient and reports the final head, a redirect to follow, or
// a failure.
class HttpSession::Leg {
 public:
  Leg(HttpSession& session, const HttpRequest& request, const Url& url, const HttpHandlers& handlers,
      std::chrono::milliseconds remaining, const std::shared_ptr<CancelToken>& cancel)
      : session_(session), url_(url), handlers_(handlers), remaining_(remaining), cancel_(cancel) {
    configure(request);
  }
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;
  ~Leg() {
    if (running_) HttpClient::main().stop(easy_.get());
    if (cancelSource_ != 0) g_source_remove(cancelSource_);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    running_ = true;
    auto abort = [this] {
      if (cancelSource_ == 0) cancelSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Leg::onCancelled, this, nullptr);
    };
    if (cancel_) requestCancel_ = cancel_->onCancel(abort);
    sessionCancel_ = session_.sessionCancel_->onCancel(abort);
    HttpClient::main().start(easy_.get(), [this](CURLcode code) { finish(code, false); });
  }
  // The final response, or nullopt when a redirect to `redirect()` is due.
  std::optional<HttpResponse> await_resume() {
    if (cancelled_) throw CancelledError();
    if (error_) std::rethrow_exception(error_);
    if (redirect_) return std::nullopt;
    if (code_ != CURLE_OK) throw HttpError(code_);
    return std::move(response_);
  }

  const Url& redirect() const { return *redirect_; }
  long status() const { return response_.status; }

 private:
  void configure(const HttpRequest& request) {
    easy_.reset(curl_easy_init());
    if (!easy_) throw HttpError(CURLE_OUT_OF_MEMORY);
    CURL* e = easy_.get();
    const HttpSessionOptions& options = session_.options_;
    curl_easy_setopt(e, CURLOPT_URL, url_.toString().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Leg::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Leg::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
    if (session_.share_ != nullptr) {
      curl_easy_setopt(e, CURLOPT_SHARE, session_.share_);
      curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }

    // Time-outs: the whole request's remaining time, and the longest wait
    // for further data (libcurl counts the latter in whole seconds).
    std::chrono::milliseconds idle = std::min(options.idleTimeout, request.timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining_.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, (idle.count() + 999) / 1000)));

    if (!isToken(request.method)) throw AppError("Invalid HTTP request.");
    if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || request.body) {
      body_ = request.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    auto append = [this](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
      if (grown == nullptr) throw HttpError(CURLE_OUT_OF_MEMORY);
      (void)headers_.release();  // `grown` is the same list, one line longer
      headers_.reset(grown);
    };
    for (const HttpHeader& h : request.headers) {
      if (!isToken(h.name) || !isFieldValue(h.value)) throw AppError("Invalid HTTP request.");
      // libcurl drops "Name:" and sends an empty header for "Name;".
      append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    append("Expect:");  // no 100-continue round trip for large bodies
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  }

  static size_t onHeader(char* bytes, size_t size, size_t count, void* data) {
    auto* leg = static_cast<Leg*>(data);
    const size_t length = size * count;
    return leg->header(std::string_view(bytes, length)) ? length : 0;
  }

  static size_t onData(char* bytes, size_t size, size_t count, void* data) {
    auto* leg = static_cast<Leg*>(data);
    const size_t length = size * count;
    if (!leg->headDelivered_) return 0;
    try {
      if (leg->handlers_.data) leg->handlers_.data(std::string_view(bytes, length));
    } catch (...) {
      leg->error_ = std::current_exception();
      return 0;
    }
    return length;
  }

  // One header line; false aborts the transfer.
  bool header(std::string_view line) {
    if (headDelivered_) return true;  // trailers after a chunked body
    if (line.starts_with("HTTP/")) {  // a new head (after a 1xx one)
      response_.headers.clear();
      headBytes_ = 0;
    }
    headBytes_ += line.size();
    if (headBytes_ > kMaxHeadBytes) {
      error_ = std::make_exception_ptr(HttpError(CURLE_RECV_ERROR));
      return false;
    }
    if (line.starts_with("HTTP/")) return true;
    if (trim(line).empty()) return endOfHead();
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding
      if (!response_.headers.empty()) response_.headers.back().value += " " + std::string(trim(line));
      return true;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    response_.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return true;
  }

  bool endOfHead() {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim head
    response_.status = status;
    response_.url = url_.toString();
    curl_off_t length = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response_.contentLength = length;

    if (isRedirect(status)) {
      if (const std::string* location = response_.header("Location")) {
        std::optional<Url> target = resolveUrl(url_, *location);
        if (target && session_.options_.redirects && session_.options_.redirects(url_, *target)) {
          redirect_ = std::move(target);
          return false;  // the redirect's body is never read
        }
      }
    }
    try {
      if (handlers_.head) handlers_.head(response_);
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
    headDelivered_ = true;
    return true;
  }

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
    leg->cancelSource_ = 0;
    HttpClient::main().stop(leg->easy_.get());
    leg->finish(CURLE_ABORTED_BY_CALLBACK, true);
    return G_SOURCE_REMOVE;
  }

  HttpSession& session_;
  const Url& url_;                 // owned by the awaiting coroutine
  const HttpHandlers& handlers_;   // owned by the awaiting coroutine
  std::chrono::milliseconds remaining_;
  const std::shared_ptr<CancelToken>& cancel_;  // may hold null
  CurlEasy easy_;
  CurlList headers_;    // the request's header lines, used by easy_
  std::string body_;    // the request body, used by easy_

  std::coroutine_handle<> waiting_;
  bool running_ = false;          // started on HttpClient and not finished
  guint cancelSource_ = 0;        // pending cancel resumption, 0 when none
  CancelToken::Registration requestCancel_;
  CancelToken::Registration sessionCancel_;

  HttpResponse response_;         // the head being read, then the final one
  std::size_t headBytes_ = 0;     // bytes of the current head so far
  bool headDelivered_ = false;    // handlers_.head accepted the final head
  std::optional<Url> redirect_;   // a redirect to follow instead
  std::exception_ptr error_;      // a handler's failure, ends the transfer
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
  if (share_ != nullptr) curl_share_cleanup(share_);
}

Task<HttpResponse> HttpSession::send(HttpRequest request, HttpHandlers handlers,
                                     std::shared_ptr<CancelToken> cancel) {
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
    if (remaining.count() <= 0) throw HttpError(CURLE_OPERATION_TIMEDOUT);
    Leg leg(*self, request, *url, handlers, remaining, cancel);
    std::optional<HttpResponse> response = co_await leg;
    if (response) co_return std::move(*response);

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
      removeHeader(request.headers, "Authorization");
      removeHeader(request.headers, "Cookie");
    }
    url = next;
  }
}

void HttpSession::cancelAll() {
  std::shared_ptr<CancelToken> old = std::exchange(sessionCancel_, CancelToken::create());
  old->cancel();
}

std::vector<HttpCookie> HttpSession::cookies() const {
  std::vector<HttpCookie> out;
  if (share_ == nullptr) return out;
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
    std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
    cookie.name = std::string(fields[5]);
    cookie.value = std::string(fields[6]);
    out.push_back(std::move(cookie));
  }
  return out;
}

}  // namespace mb
