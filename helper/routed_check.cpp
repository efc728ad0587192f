#include "helper/routed_check.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/url.h"
#include "vpn/fetch_rules.h"

namespace mb::helper {
namespace {

// A transport failure: libcurl's own sentence for its code.
[[noreturn]] void transportFailed(CURLcode code) { throw AppError(curl_easy_strerror(code)); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// One request to one URL: the final head is checked before any body byte.
class Leg {
 public:
  Leg(const Url& url, std::size_t maximum, std::chrono::milliseconds remaining) : url_(url), maximum_(maximum) {
    easy_.reset(curl_easy_init());
    if (!easy_) transportFailed(CURLE_OUT_OF_MEMORY);
    CURL* e = easy_.get();
    const std::string text = url.toString();
    curl_easy_setopt(e, CURLOPT_URL, text.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((remaining.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Leg::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Leg::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    headers_.reset(curl_slist_append(nullptr, (std::string("User-Agent: ") + vpn::kUserAgent).c_str()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  }

  // The final status, or nothing when a redirect to `redirect()` is due.
  std::optional<long> perform() {
    const CURLcode code = curl_easy_perform(easy_.get());
    if (error_) std::rethrow_exception(error_);
    if (redirect_) return std::nullopt;
    if (code != CURLE_OK) transportFailed(code);
    return status_;
  }
  const Url& redirect() const { return *redirect_; }

 private:
  static size_t onHeader(char* bytes, size_t size, size_t count, void* data) {
    auto* leg = static_cast<Leg*>(data);
    const std::string_view line(bytes, size * count);
    return leg->header(line) ? size * count : 0;
  }
  static size_t onData(char* bytes, size_t size, size_t count, void* data) {
    auto* leg = static_cast<Leg*>(data);
    try {
      vpn::appendWithinLimit(leg->body_, std::string_view(bytes, size * count), leg->maximum_);
    } catch (...) {
      leg->error_ = std::current_exception();
      return 0;
    }
    return size * count;
  }

  bool header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      location_.reset();
      return true;
    }
    if (line == "\r\n" || line == "\n") return endOfHead();
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && asciiLower(line.substr(0, colon)) == "location") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      location_ = std::string(value);
    }
    return true;
  }

  bool endOfHead() {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;
    status_ = status;
    if (isRedirect(status) && location_) {
      std::optional<Url> target = resolveUrl(url_, *location_);
      if (target && asciiLower(target->scheme) == "https") {
        redirect_ = std::move(target);
        return false;  // the redirect's body is never read
      }
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    try {
      vpn::checkFetchHead(status, url_.toString(), length, maximum_);
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
    return true;
  }

  Url url_;
  std::size_t maximum_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::optional<std::string> location_;  // of the current head
  std::optional<Url> redirect_;          // a redirect to follow instead
  std::string body_;
  long status_ = 0;
  std::exception_ptr error_;             // a rule that ended the transfer
};

}  // namespace

long blockingFetchStatus(const std::string& url, std::size_t maximum, std::chrono::milliseconds timeout) {
  if (!vpn::hasExactHttpsScheme(url)) throw AppError(vpn::kDownloadsRequireHttps);
  std::optional<Url> current = parseUrl(url);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int hop = 0;; ++hop) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) transportFailed(CURLE_OPERATION_TIMEDOUT);
    Leg leg(*current, maximum, remaining);
    if (std::optional<long> status = leg.perform()) return *status;
    if (hop == vpn::kMaxFetchRedirects) transportFailed(CURLE_TOO_MANY_REDIRECTS);
    current = leg.redirect();
  }
}

}  // namespace mb::helper
