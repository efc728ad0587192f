#include "vpn/control_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>

#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/core/unique_fd.h"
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

// A connection to the control socket whose listener is known to be root.
struct HelperConnection {
  UniqueFd socket;
  std::int32_t pid = 0;  // the listening process, as the kernel recorded it
};

// Connects to the control socket (blocking while the listener's queue is
// full, at most kControlTimeout) and reads who listens. Runs off the main
// thread. Anyone but root is refused before a byte is sent, so the token
// never reaches another user.
HelperConnection connectToHelper() {
  HelperConnection connection;
  connection.socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.socket) throw AppError(kCannotReachHelper);
  const timeval timeout{std::chrono::seconds(kControlTimeout).count(), 0};
  ::setsockopt(connection.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kControlSocket, sizeof address.sun_path - 1);
  if (::connect(connection.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN || errno == ETIMEDOUT) throw AppError(kControlTimedOut);
    throw AppError(kCannotReachHelper);
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      peer.uid != 0) {
    throw AppError(kInvalidControlResponse);
  }
  connection.pid = peer.pid;
  return connection;
}

// One control exchange on the app's libcurl driver, over a connection that
// is already open.
class ControlExchange {
 public:
  ControlExchange(HelperConnection connection, const std::string& method, const std::string& path,
                  const std::string& token)
      : connection_(std::move(connection)),
        url_("http://localhost" + path),
        authorization_("Authorization: Bearer " + token) {
    easy_.reset(curl_easy_init());
    if (!easy_) throw HttpError(CURLE_OUT_OF_MEMORY);
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, kControlSocket);
    // The checked connection is handed over; never a cached or a new one.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ControlExchange::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &ControlExchange::alreadyConnected);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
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
    Json reply = interpretControlReply(status, body_);
    requireReplyFromPeer(reply, connection_.pid);
    return reply;
  }

 private:
  static curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr*) {
    auto* self = static_cast<ControlExchange*>(data);
    return self->connection_.socket ? self->connection_.socket.release() : CURL_SOCKET_BAD;  // libcurl closes it
  }
  static int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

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

  HelperConnection connection_;  // until libcurl takes the socket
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
  HelperConnection connection = co_await offload(connectToHelper);
  co_return co_await ControlExchange(std::move(connection), method, path, token);
}

}  // namespace mb::vpn
