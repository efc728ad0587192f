#include "base/net/curl_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/net/network_error_rules.h"

namespace mb {
namespace {

// One response head, all lines together: real heads are a few kilobytes,
// and the lines are kept in memory until the body starts.
constexpr std::size_t kMaxHeadBytes = 262144;

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lowered(x) == lowered(y); });
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 9110 token characters, for methods and header names.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isAsciiAlnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; });
}

bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a routing table in /proc holds a route to everywhere: in
// /proc/net/route a line whose destination and mask are both 00000000, in
// /proc/net/ipv6_route one for ::/0 that is not a reject route (flag
// 0x0200) on the loopback device.
bool defaultRouteIn(const char* table, bool ipv6) {
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (ipv6) {
      std::string destination, prefix, source, sourcePrefix, next, metric, refs, use, flags, device;
      if (!(fields >> destination >> prefix >> source >> sourcePrefix >> next >> metric >> refs >> use >> flags >>
            device)) {
        continue;
      }
      const bool reject = (std::strtoul(flags.c_str(), nullptr, 16) & 0x0200) != 0;
      if (destination == std::string(32, '0') && prefix == "00" && !reject && device != "lo") return true;
    } else {
      std::string device, destination, gateway, flags, refs, use, metric, mask;
      if (!(fields >> device >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
      if (destination == "00000000" && mask == "00000000") return true;
    }
  }
  return false;
}

}  // namespace

bool hasInternetRoute() {
  return defaultRouteIn("/proc/net/route", false) || defaultRouteIn("/proc/net/ipv6_route", true);
}

HttpError::HttpError(CURLcode code, int osError)
    : AppError(std::string(networkSentence(curlFailure(code, osError, hasInternetRoute())))), code_(code) {}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool followHttpsOnly(const Url&, const Url& to) { return to.scheme == "https"; }

CurlRequest::CurlRequest(const HttpRequest& request, Url url, const CurlLimits& limits, HttpHandlers handlers,
                         RedirectPolicy redirects)
    : url_(std::move(url)), handlers_(std::move(handlers)), redirects_(std::move(redirects)) {
  easy_.reset(curl_easy_init());
  if (!easy_) throw HttpError(CURLE_OUT_OF_MEMORY);
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_URL, url_.toString().c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRequest::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRequest::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (!limits.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, limits.caFile.c_str());

  // Time-outs: the whole exchange's remaining time, and the longest wait
  // for a connection or further data (libcurl counts the latter in whole
  // seconds, so it is rounded up).
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.remaining.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.idle.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, (limits.idle.count() + 999) / 1000)));

  if (!isToken(request.method)) throw AppError("Invalid HTTP request.");
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    body_ = *request.body;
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

void CurlRequest::useLocalSocket(const std::string& path, std::function<void(int socket)> checkPeer) {
  checkPeer_ = std::move(checkPeer);
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlRequest::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlRequest::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
}

std::optional<HttpResponse> CurlRequest::result(CURLcode code) {
  if (error_) std::rethrow_exception(error_);
  if (redirect_) return std::nullopt;
  if (code != CURLE_OK) {
    // The student reads the plain sentence; the log keeps libcurl's words.
    std::fprintf(stderr, "Marrowby: %s://%s: %s%s%s\n", url_.scheme.c_str(), url_.host.c_str(),
                 curl_easy_strerror(code), detail_[0] != '\0' ? ": " : "", detail_);
    long osError = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osError);
    throw HttpError(code, static_cast<int>(osError));
  }
  return std::move(response_);
}

// The local socket, opened here so that its descriptor is known; libcurl
// connects and closes it.
curl_socket_t CurlRequest::onOpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* request = static_cast<CurlRequest*>(data);
  if (address->family != AF_UNIX) return CURL_SOCKET_BAD;
  request->socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return request->socket_ >= 0 ? request->socket_ : CURL_SOCKET_BAD;
}

// Connected, nothing sent yet: the caller's peer check decides.
int CurlRequest::onConnected(void* data, char*, char*, int, int) {
  auto* request = static_cast<CurlRequest*>(data);
  try {
    request->checkPeer_(request->socket_);
  } catch (...) {
    request->error_ = std::current_exception();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t CurlRequest::onHeader(char* bytes, size_t size, size_t count, void* data) {
  auto* request = static_cast<CurlRequest*>(data);
  const size_t length = size * count;
  return request->header(std::string_view(bytes, length)) ? length : 0;
}

size_t CurlRequest::onData(char* bytes, size_t size, size_t count, void* data) {
  auto* request = static_cast<CurlRequest*>(data);
  const size_t length = size * count;
  if (!request->headDelivered_) return 0;
  try {
    if (request->handlers_.data) request->handlers_.data(std::string_view(bytes, length));
  } catch (...) {
    request->error_ = std::current_exception();
    return 0;
  }
  return length;
}

// One header line; false aborts the transfer.
bool CurlRequest::header(std::string_view line) {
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

bool CurlRequest::endOfHead() {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim head
  response_.status = status;
  response_.url = url_.toString();
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response_.contentLength = length;

  // The redirect rule: a redirect status with a Location that resolves
  // against this URL and that the policy allows is followed by the caller;
  // any other redirect is the final response.
  if (isRedirect(status)) {
    if (const std::string* location = response_.header("Location")) {
      std::optional<Url> target = resolveUrl(url_, *location);
      if (target && redirects_ && redirects_(url_, *target)) {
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

}  // namespace mb
