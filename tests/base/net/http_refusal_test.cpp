// What HttpSession and boundedResponse refuse before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "base/net/bounded_response.h"
#include "base/net/http_session.h"
#include "tests/support/run_until.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// Turns the outcome into text so that the rows compare as strings. Handlers are tried in order, so
// AppError stands last as the general case. Parameters are taken by value because the coroutine
// frame then owns them across the co_await.
Task<std::string> sendAndDescribe(HttpRequest request, std::shared_ptr<CancelToken> cancel) {
  try {
    // Named: g++ 12 destroys a braced-list argument of a co_await operand twice.
    auto session = HttpSession::create();
    HttpHandlers handlers;
    co_await session->send(std::move(request), std::move(handlers), std::move(cancel));
    co_return "sent";
  } catch (const CancelledError& e) {
    co_return "cancelled: " + e.message();
  } catch (const HttpError& e) {
    // The sentence is the same for every code here; the code tells the refusals apart.
    co_return "transport: " + std::string(curl_easy_strerror(e.code()));
  } catch (const AppError& e) {
    co_return e.message();
  }
}

Task<std::string> boundedAndDescribe(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  try {
    auto session = HttpSession::create();
    // The limit of 10 bytes plays no part for the URLs used here, which are refused before a body
    // could arrive.
    co_await boundedResponse(std::move(request), std::move(session), 10);
    co_return "sent";
  } catch (const AppError& e) {
    co_return e.message();
  }
}

TEST(HttpRefusal, RequestsThatCannotBeSentSafelyFailBeforeAnyConnection) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    HttpHeaders headers;
    bool cancelled;
    std::string expected;
  };
  const std::string badUrl = std::string("transport: ") + curl_easy_strerror(CURLE_URL_MALFORMAT);
  const std::string cleartext = std::string("transport: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
  const Case cases[] = {
      {"a URL with a blank", "GET", "https://exa mple.com/", {}, false, badUrl},
      {"a relative URL", "GET", "/path", {}, false, badUrl},
      {"an http URL", "GET", "http://127.0.0.1:9/", {}, false, cleartext},
      {"an upper-case scheme", "GET", "HTTPS://127.0.0.1:9/", {}, false, cleartext},
      {"a header value with a line break", "GET", "https://127.0.0.1:9/", {{"X-A", "1\r\nX-B: 2"}}, false,
       "Invalid HTTP request."},
      {"a header name with a colon", "GET", "https://127.0.0.1:9/", {{"X:A", "1"}}, false, "Invalid HTTP request."},
      {"a method with a blank", "GE T", "https://127.0.0.1:9/", {}, false, "Invalid HTTP request."},
      {"a cancelled token", "GET", "https://127.0.0.1:9/", {}, true, "cancelled: The operation was cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    auto cancel = CancelToken::create();
    // Cancelled before send is called, so the row covers a token that is already spent, not a
    // transfer cut short.
    if (c.cancelled) cancel->cancel();
    EXPECT_EQ(test::runUntil(sendAndDescribe(std::move(request), cancel), 5s), c.expected);
  }
}

TEST(HttpRefusal, BoundedResponseRefusesAnythingButHttpsWithItsFirstMessage) {
  // A malformed URL and a wrong scheme give the same sentence here, whereas the table above tells
  // them apart by code.
  for (const char* url : {"http://127.0.0.1:9/", "ftp://127.0.0.1/", "not a url", "HTTPS://127.0.0.1:9/"}) {
    EXPECT_EQ(test::runUntil(boundedAndDescribe(url), 5s),
              "The HTTPS request failed or returned an oversized response.")
        << url;
  }
}

}  // namespace
}  // namespace mb
