#include "vpn/control_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <optional>
#include <string_view>

#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/url.h"
#include "base/net/curl_glib.h"
#include "base/net/curl_request.h"
#include "vpn/helper_command.h"

namespace mb::vpn {
namespace {

// A connect turned away because the helper's backlog is full, or because
// its socket refuses for a moment, is tried again this much later, for as
// long as the request's time-out leaves.
constexpr std::chrono::milliseconds kConnectRetry{10};

// One control exchange, its request built by CurlRequest and run on the
// app's libcurl driver. libcurl connects to the control socket; before it
// sends the request, the peer is checked: anyone but root is refused, so
// the token never reaches another user.
class ControlExchange {
 public:
  ControlExchange(const HttpRequest& request, const Url& url, std::chrono::milliseconds timeout)
      : request_(request, url, CurlLimits{timeout, timeout, ""}, replyHandlers(), RedirectPolicy{}) {
    request_.useLocalSocket(kControlSocket, [this](int socket) { checkPeer(socket); });
  }
  ControlExchange(const ControlExchange&) = delete;
  ControlExchange& operator=(const ControlExchange&) = delete;
  ~ControlExchange() {
    if (running_) HttpClient::main().stop(request_.easy());
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    running_ = true;
    HttpClient::main().start(request_.easy(), [this, waiting](CURLcode code) {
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
    curl_easy_getinfo(request_.easy(), CURLINFO_OS_ERRNO, &error);
    return error == 0 || error == EAGAIN || error == ECONNREFUSED;
  }

  // The reply of a finished exchange, or its failure thrown.
  Json reply() {
    std::optional<HttpResponse> response;
    try {
      response = request_.result(code_);
    } catch (const HttpError& error) {
      switch (error.code()) {
        case CURLE_COULDNT_CONNECT: throw AppError(kCannotReachHelper);
        case CURLE_OPERATION_TIMEDOUT: throw AppError(kControlTimedOut);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL: throw AppError(kInvalidControlResponse);
        default: throw;
      }
    }
    if (!response) throw AppError(kInvalidControlResponse);  // no redirect is ever followed
    Json reply = interpretControlReply(response->status, body_);
    requireReplyFromPeer(reply, peerPid_);
    return reply;
  }

 private:
  HttpHandlers replyHandlers() {
    HttpHandlers handlers;
    handlers.data = [this](std::string_view bytes) {
      if (bytes.size() > kMaxControlReply - std::min(kMaxControlReply, body_.size())) {
        throw AppError(kInvalidControlResponse);
      }
      body_.append(bytes);
    };
    return handlers;
  }

  // Connected, nothing sent yet: the listener must be root (SO_PEERCRED
  // gives the process that listens, as the kernel recorded it).
  void checkPeer(int socket) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (socket < 0 || ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != 0) {
      throw AppError(kInvalidControlResponse);
    }
    peerPid_ = peer.pid;
  }

  std::string body_;          // the reply so far, at most kMaxControlReply bytes
  std::int32_t peerPid_ = 0;  // the listening process
  CurlRequest request_;       // after the fields its handlers fill
  bool running_ = false;
  CURLcode code_ = CURLE_OK;
};

}  // namespace

Task<Json> control(std::string method, std::string path, std::string token) {
  HttpRequest request;
  request.method = std::move(method);
  request.headers.push_back({"Authorization", "Bearer " + token});
  // The host only names the server in the request: the connection goes to
  // the control socket.
  const std::optional<Url> url = parseUrl("http://localhost" + path);
  if (!url) throw HttpError(CURLE_URL_MALFORMAT);
  const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ControlExchange exchange(request, *url, std::max(left, std::chrono::milliseconds(1)));
    co_await exchange;
    if (!exchange.turnedAway() || std::chrono::steady_clock::now() + kConnectRetry >= deadline) {
      co_return exchange.reply();
    }
    co_await sleepFor(kConnectRetry);
  }
}

}  // namespace mb::vpn
