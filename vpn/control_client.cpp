#include "vpn/control_client.h"

#include <curl/curl.h>

#include <coroutine>
#include <memory>

#include "base/core/app_error.h"
#include "base/net/curl_glib.h"
#include "base/net/http_session.h"

namespace mb::vpn {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One control exchange on the app's libcurl driver.
class ControlExchange {
 public:
  ControlExchange(const std::string& method, const std::string& path, const std::string& token)
      : url_("http://127.0.0.1:" + std::to_string(kHelperControlPort) + path),
        authorization_("Authorization: Bearer " + token) {
    easy_.reset(curl_easy_init());
    if (!easy_) throw HttpError(CURLE_OUT_OF_MEMORY);
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kControlTimeout).count()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ControlExchange::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    headers_.reset(curl_slist_append(nullptr, authorization_.c_str()));
    if (!headers_) throw HttpError(CURLE_OUT_OF_MEMORY);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  }
  ControlExchange(const ControlExchange&) = delete;
  ControlExchange& operator=(const ControlExchange&) = delete;
  ~ControlExchange() {
    if (running_) HttpClient::main().stop(easy_.get());
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    running_ = true;
    HttpClient::main().start(easy_.get(), [this, waiting](CURLcode code) {
      running_ = false;
      code_ = code;
      waiting.resume();
    });
  }
  Json await_resume() {
    if (tooLarge_) throw AppError(kInvalidControlResponse);
    switch (code_) {
      case CURLE_OK: break;
      case CURLE_COULDNT_CONNECT: throw AppError(kCannotReachHelper);
      case CURLE_OPERATION_TIMEDOUT: throw AppError(kControlTimedOut);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL: throw AppError(kInvalidControlResponse);
      default: throw HttpError(code_);
    }
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return interpretControlReply(status, body_);
  }

 private:
  static size_t onData(char* bytes, size_t size, size_t count, void* data) {
    auto* self = static_cast<ControlExchange*>(data);
    const size_t length = size * count;
    if (length > kMaxControlReply - std::min(kMaxControlReply, self->body_.size())) {
      self->tooLarge_ = true;
      return 0;
    }
    self->body_.append(bytes, length);
    return length;
  }

  std::string url_;
  std::string authorization_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::string body_;        // the reply so far
  bool tooLarge_ = false;   // the reply passed kMaxControlReply
  bool running_ = false;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

Task<Json> control(std::string method, std::string path, std::string token) {
  requireRootListener();
  co_return co_await ControlExchange(method, path, token);
}

}  // namespace mb::vpn
