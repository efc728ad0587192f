#include "vpn/control_client.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdio>
#include <coroutine>
#include <memory>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/net/curl_glib.h"
#include "base/net/http_session.h"

namespace mb::vpn {
namespace {

// /proc/net/tcp of a namespace with a few thousand sockets stays under this.
constexpr std::size_t kMaxSocketTable = 16 * 1024 * 1024;
constexpr const char* kListenState = "0A";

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

std::optional<std::string> readTable(const char* path) {
  try {
    return readFileBounded(path, kMaxSocketTable);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool loopbackOrAny(std::string_view hexAddress) {
  return hexAddress == "0100007F" || hexAddress == "00000000" ||
         hexAddress == "00000000000000000000000000000000" || hexAddress == "0000000000000000FFFF00000100007F" ||
         hexAddress == "00000000000000000000000001000000";
}

}  // namespace

Json interpretControlReply(long status, std::string_view body) {
  if (body.size() > kMaxControlReply || status < 100) throw AppError(kInvalidControlResponse);
  Json reply = jsonObject(body, kMaxControlReply);
  if (status == 200) return reply;
  if (const std::string* message = stringMember(reply, "message")) throw AppError(*message);
  throw AppError(kHelperRejected);
}

std::vector<std::uint32_t> listenerOwners(std::string_view table, std::uint16_t port) {
  std::vector<std::uint32_t> owners;
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  std::size_t at = table.find('\n');  // past the header line
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size() && fields.size() < 8;) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    const std::size_t colon = fields[1].find(':');
    if (colon == std::string_view::npos || fields[1].substr(colon + 1) != portHex) continue;
    if (!loopbackOrAny(fields[1].substr(0, colon))) continue;
    std::uint32_t uid = 0;
    const auto [end2, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end2 != fields[7].data() + fields[7].size()) {
      owners.push_back(UINT32_MAX);  // unreadable: never root
    } else {
      owners.push_back(uid);
    }
  }
  return owners;
}

void requireRootListener() {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::optional<std::string> table = readTable(path);
    if (!table) {
      if (std::string_view(path).ends_with("6")) continue;  // a kernel without IPv6
      throw AppError(kInvalidControlResponse);               // the owner cannot be checked
    }
    for (std::uint32_t owner : listenerOwners(*table, kHelperControlPort)) {
      if (owner != 0) throw AppError(kInvalidControlResponse);
    }
  }
}

Task<Json> control(std::string method, std::string path, std::string token) {
  requireRootListener();
  co_return co_await ControlExchange(method, path, token);
}

}  // namespace mb::vpn
