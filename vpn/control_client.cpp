#include "vpn/control_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <memory>

#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/net/curl_glib.h"
#include "base/net/http_session.h"
#include "vpn/helper_command.h"

namespace mb::vpn {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A connect turned away because the helper's backlog is full, or because
// its socket refuses for a moment, is tried again this much later, for as
// long as the request's time-out leaves.
constexpr std::chrono::milliseconds kConnectRetry{10};

// One control exchange on the app's libcurl driver. libcurl connects to the
// control socket; before it sends the request, the peer is checked: anyone
// but root is refused, so the token never reaches another user.
class ControlExchange {
 public:
  ControlExchange(const std::string& method, const std::string& path, const std::string& token,
                  std::chrono::milliseconds timeout)
      : url_("http://localhost" + path),
        authorization_("Authorization: Bearer " + token) {
    easy_.reset(curl_easy_init());
    if (!easy_) throw HttpError(CURLE_OUT_OF_MEMORY);
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, kControlSocket);
    // A new connection of our own socket for every request, never a cached one.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ControlExchange::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &ControlExchange::checkPeer);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(timeout, std::chrono::milliseconds(1)).count()));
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
  void await_resume() const noexcept {}

  // The connect was turned away by a full backlog or a socket that refused:
  // worth trying again while the request has time. libcurl takes a local
  // connect that a full backlog turned away (EAGAIN) for one in progress,
  // then fails it without an errno; a missing socket or one this user may
  // not use is not turned away.
  bool turnedAway() const {
    if (code_ != CURLE_COULDNT_CONNECT) return false;
    long error = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &error);
    return error == 0 || error == EAGAIN || error == ECONNREFUSED;
  }

  // The reply of a finished exchange, or its failure thrown.
  Json reply() {
    if (tooLarge_ || peerRefused_) throw AppError(kInvalidControlResponse);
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
    Json reply = interpretControlReply(status, body_);
    requireReplyFromPeer(reply, peerPid_);
    return reply;
  }

 private:
  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<ControlExchange*>(data);
    if (address->family != AF_UNIX) return CURL_SOCKET_BAD;
    self->socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // libcurl closes it
    return self->socket_ >= 0 ? self->socket_ : CURL_SOCKET_BAD;
  }

  // Connected, nothing sent yet: the listener must be root (SO_PEERCRED
  // gives the process that listens, as the kernel recorded it).
  static int checkPeer(void* data, char*, char*, int, int) {
    auto* self = static_cast<ControlExchange*>(data);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (self->socket_ < 0 || ::getsockopt(self->socket_, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer || peer.uid != 0) {
      self->peerRefused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    self->peerPid_ = peer.pid;
    return CURL_PREREQFUNC_OK;
  }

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
  int socket_ = -1;         // the connection's socket, owned by libcurl
  bool peerRefused_ = false;  // the listener is not root: nothing was sent
  std::int32_t peerPid_ = 0;  // the listening process
  bool running_ = false;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

Task<Json> control(std::string method, std::string path, std::string token) {
  const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ControlExchange exchange(method, path, token, left);
    co_await exchange;
    if (!exchange.turnedAway() || std::chrono::steady_clock::now() + kConnectRetry >= deadline) {
      co_return exchange.reply();
    }
    co_await sleepFor(kConnectRetry);
  }
}

}  // namespace mb::vpn
