// CurlRequest: the one way this program sets up a libcurl request.
//
// One request to one URL: https only, never a proxy, no signals, redirects
// never followed by libcurl, the time-outs, the trust anchors, the request's
// method, headers and body. A request to a local server over a Unix stream
// socket (useLocalSocket) is plain http instead, on a connection of its own
// whose peer the caller checks before anything is sent. The response head
// is read here, line by line and bounded, into an HttpResponse; a redirect
// that the caller's policy allows is reported instead of the final head,
// and its body is never read.
// The caller drives the easy handle (HttpSession on the main context, the
// helper's routed check with curl_easy_perform) and follows redirects.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/url.h"

namespace mb {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute "https://" URL (strict RFC 3986)
  HttpHeaders headers;
  std::optional<std::string> body;  // sent with its length when set (even empty); no body when unset
  std::chrono::milliseconds timeout{60000};  // longest wait for further data
};

// The head of the final response.
struct HttpResponse {
  long status = 0;
  std::string url;      // the final URL, after the redirects that were followed
  HttpHeaders headers;  // of the final response, in order
  std::int64_t contentLength = -1;  // declared body length in bytes, -1 when undeclared

  // The first header of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A transport failure: the plain sentence for its kind (network_error_rules.h).
// libcurl's own words for the code go to the log where the transfer ends.
class HttpError : public AppError {
 public:
  // `osError` is the errno of a failed connect (CURLINFO_OS_ERRNO), or 0.
  explicit HttpError(CURLcode code, int osError = 0);
  CURLcode code() const noexcept { return code_; }

 private:
  CURLcode code_;
};

// Whether to follow a redirect from `from` to `to`. An empty policy follows
// none.
using RedirectPolicy = std::function<bool(const Url& from, const Url& to)>;
// The default policy: follow only to "https" URLs.
bool followHttpsOnly(const Url& from, const Url& to);

// What a transfer does with the final response as it arrives. Both run
// inside libcurl's callbacks: they may throw (the transfer then ends with
// that exception) but must not start, stop or cancel transfers.
struct HttpHandlers {
  std::function<void(const HttpResponse&)> head;  // once, before any body byte
  std::function<void(std::string_view)> data;     // the body, in order
};

// The limits and trust of one request, beyond its own head and body.
struct CurlLimits {
  std::chrono::milliseconds remaining{60000};  // the whole exchange
  std::chrono::milliseconds idle{60000};       // to connect, and the longest stall (whole seconds)
  std::string caFile;                          // PEM trust anchors; "" for the system's
};

class CurlRequest {
 public:
  // Builds the easy handle. Throws AppError("Invalid HTTP request.") for a
  // method or header that is not a token or holds a line break, and
  // HttpError when libcurl has no memory.
  CurlRequest(const HttpRequest& request, Url url, const CurlLimits& limits, HttpHandlers handlers,
              RedirectPolicy redirects);
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // The easy handle, for the caller to run (and to add a cookie share to).
  CURL* easy() const { return easy_.get(); }

  // Before the transfer starts: connects to the Unix stream socket at
  // `path` instead of the URL's host (which then only names the server in
  // the request), and allows plain "http" only. Every transfer opens a new
  // connection and never keeps it, so `checkPeer` always sees the socket the
  // request goes out on: it runs once connected, before anything is sent,
  // with that socket's descriptor (owned by libcurl), and refuses the peer
  // by throwing; the transfer then ends unsent with that exception.
  void useLocalSocket(const std::string& path, std::function<void(int socket)> checkPeer);

  // Once libcurl has ended the transfer with `code`: the final response, or
  // nullopt when a redirect to redirect() is due. Throws a handler's
  // failure, or HttpError for a transport failure.
  std::optional<HttpResponse> result(CURLcode code);

  const Url& redirect() const { return *redirect_; }
  long status() const { return response_.status; }

 private:
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  static curl_socket_t onOpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address);
  static int onConnected(void* data, char* remote, char* local, int remotePort, int localPort);
  static size_t onHeader(char* bytes, size_t size, size_t count, void* data);
  static size_t onData(char* bytes, size_t size, size_t count, void* data);
  bool header(std::string_view line);
  bool endOfHead();

  const Url url_;
  const HttpHandlers handlers_;
  const RedirectPolicy redirects_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;  // the request's header lines, used by easy_
  std::string body_;                                  // the request body, used by easy_
  std::function<void(int socket)> checkPeer_;         // a local socket's peer check, before sending
  int socket_ = -1;                                   // the local socket libcurl connects, owned by libcurl

  HttpResponse response_;       // the head being read, then the final one
  std::size_t headBytes_ = 0;   // bytes of the current head so far
  bool headDelivered_ = false;  // handlers_.head accepted the final head
  std::optional<Url> redirect_;  // a redirect to follow instead
  std::exception_ptr error_;     // a handler's failure, ends the transfer
  char detail_[CURL_ERROR_SIZE] = {};  // libcurl's details of a failure, for the log
};

// Whether the machine has a default route (IPv4 or IPv6): without one, no
// host beyond the local networks can be reached.
bool hasInternetRoute();

}  // namespace mb
