// HttpSession and boundedResponse against a real loopback HTTPS server (the
// fault peer, Python's http.server + ssl) with a CA and leaf made by the
// openssl CLI.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/async/executor.h"
#include "base/async/timer.h"
#include "base/net/bounded_response.h"
#include "base/net/http_session.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_peer.h"
#include "tests/support/files.h"
#include "tests/support/run_until.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace mb {
namespace {

using namespace std::chrono_literals;
using test::runUntil;

// The limit the tests pass to boundedResponse; the files of kMax and kMax + 1 bytes lie on either
// side of it.
constexpr std::size_t kMax = 4096;

std::string encode(const std::string& text) {
  // With no characters exempted, / : ? and & are escaped too, so a whole URL fits into one query
  // value: /x10 becomes %2Fx10. The result belongs to the caller, hence the copy and g_free.
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// The files the peer serves besides its faults: "/x<n>" holds n bytes "x".
constexpr std::size_t kFileSizes[] = {1, 2, 3, 10, 100, kMax, kMax + 1};

std::string bytes(std::size_t n) { return "/x" + std::to_string(n); }

// The peer, its certificates and its files, shared by every test of the suite.
class Https : public ::testing::Test {
 protected:
  // The certificates and files are made before the peer starts, because it is given their paths. A
  // failed script throws here, so the tests do not go on without certificates.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    if (test::runProcess({"/bin/sh", MB_SOURCE_DIR "/tests/base/net/make_test_ca.sh", dir_->path().string()}).status !=
        0) {
      throw std::runtime_error("Could not make the test certificates.");
    }
    const std::filesystem::path www = *dir_ / "www";
    std::filesystem::create_directories(www);
    for (std::size_t n : kFileSizes) test::writeFile(www / ("x" + std::to_string(n)), std::string(n, 'x'));
    test::writeFile(www / "together.txt", "together");
    peer_ = new test::FaultPeer(dir_->path(), *dir_ / "leaf.pem", *dir_ / "leaf.key", "127.0.0.1", 0, www);
  }
  static void TearDownTestSuite() {
    // The peer goes before the folder that holds its files.
    delete peer_;
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  // Takes the options by value and overwrites caFile, so a test sets the other fields and the
  // session still trusts the test CA.
  static std::shared_ptr<HttpSession> session(HttpSessionOptions options = {}) {
    options.caFile = (*dir_ / "ca.pem").string();
    return HttpSession::create(std::move(options));
  }

  static test::TempDir* dir_;
  static test::FaultPeer* peer_;
};

test::TempDir* Https::dir_ = nullptr;
test::FaultPeer* Https::peer_ = nullptr;

// The outcome of one boundedResponse call: the body, or the error's text.
struct Outcome {
  std::string body;
  std::string error;
  long status = 0;
  std::string url;
};

// Catches AppError and nothing else, so another kind of exception leaves the coroutine instead of
// looking like an expected failure. On an error status stays 0 and url stays empty.
Task<Outcome> bounded(HttpRequest request, std::shared_ptr<HttpSession> session, std::size_t maximum) {
  Outcome out;
  try {
    HttpReply reply = co_await boundedResponse(std::move(request), std::move(session), maximum);
    out.body = std::move(reply.body);
    out.status = reply.response.status;
    out.url = reply.response.url;
  } catch (const AppError& e) {
    out.error = e.message();
  }
  co_return out;
}

TEST_F(Https, BoundedResponseKeepsTheLimitAndTheOrderOfItsFailures) {
  const std::string failed = "The HTTPS request failed or returned an oversized response.";
  const std::string tooLarge = "The HTTPS response exceeded the size limit.";
  struct Case {
    std::string name;
    std::string url;
    std::size_t bodySize;  // when it succeeds
    std::string error;     // "" for success
  };
  // The two sentences tell when a body was refused. A chunked response declares no length, so 4097
  // bytes are noticed while they arrive and give tooLarge; a declared 4097 is refused at the head,
  // with the same sentence as a bad status. Exactly 4096 passes both ways.
  const Case cases[] = {
      {"2xx within the cap", peer_->url(bytes(100)), 100, ""},
      {"exactly the cap", peer_->url(bytes(kMax)), kMax, ""},
      {"chunked, exactly the cap", peer_->url("/chunked" + bytes(kMax)), kMax, ""},
      {"chunked, one byte over", peer_->url("/chunked" + bytes(kMax + 1)), 0, tooLarge},
      {"declared one byte over", peer_->url("/hold" + bytes(kMax + 1)), 0, failed},
      {"204 without a body", peer_->url("/status/204"), 0, ""},
      {"500", peer_->url("/status?code=500"), 0, failed},
      {"404", peer_->url("/status?code=404"), 0, failed},
      {"302 to another https path", peer_->url("/redirect?to=" + encode(bytes(10))), 10, ""},
      {"302 to http", peer_->url("/redirect?to=" + encode(peer_->cleartextUrl("/leak"))), 0, failed},
      {"an http URL", peer_->cleartextUrl("/direct"), 0, failed},
  };
  // One session serves the whole table, so a row also shows that the failures before it left the
  // session usable.
  auto shared = session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = runUntil(bounded(get(c.url), shared, kMax), 20s);
    EXPECT_EQ(outcome.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.body.size(), c.bodySize);
    }
  }
  // The oversized declared body was refused at the head: the client closed
  // the connection instead of reading on.
  EXPECT_NE(peer_->log().find("GET /hold" + bytes(kMax + 1) + " closed before the body"), std::string::npos)
      << peer_->log();
  // Nothing ever went out in clear text.
  EXPECT_EQ(peer_->cleartext(), "");
}

TEST_F(Https, AFollowedRedirectReportsTheFinalUrl) {
  Outcome outcome = runUntil(bounded(get(peer_->url("/redirect?code=307&to=" + encode("/status/204"))), session(), kMax));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.status, 204);
  // The target was given as a path; it is resolved against the peer's address, so the reported URL
  // is absolute.
  EXPECT_EQ(outcome.url, peer_->url("/status/204"));
}

TEST_F(Https, ARedirectThePolicyRefusesBecomesTheFinalResponse) {
  // The school's policy: same origin only.
  HttpSessionOptions options;
  // The policy gets both ends of a redirect, and false keeps the session from following it.
  options.redirects = [](const Url& from, const Url& to) { return sameOrigin(from, to); };
  auto sameOriginOnly = session(options);
  // The same server under another host name, which is enough to make it another origin.
  const std::string elsewhere = peer_->url(bytes(1), "localhost");
  Outcome refused = runUntil(bounded(get(peer_->url("/redirect?to=" + encode(elsewhere))), sameOriginOnly, kMax));
  // The 302 that was not followed is itself the response, and since it is not a 2xx,
  // boundedResponse fails.
  EXPECT_EQ(refused.error, "The HTTPS request failed or returned an oversized response.");
  Outcome followed =
      runUntil(bounded(get(peer_->url("/redirect?to=" + encode(peer_->url(bytes(3))))), sameOriginOnly, kMax));
  EXPECT_EQ(followed.body, "xxx");
  // The user services' policy: no redirects at all.
  HttpSessionOptions none;
  // A null policy follows no redirect, not even the one below to a path on the same origin.
  none.redirects = nullptr;
  Outcome unfollowed = runUntil(bounded(get(peer_->url("/redirect?to=" + encode(bytes(3)))), session(none), kMax));
  EXPECT_EQ(unfollowed.error, "The HTTPS request failed or returned an oversized response.");
}

// Goes through send directly, so there is no size limit and a bad status is no error: the status
// becomes the first line of the text, followed by the body.
Task<std::string> sendAndDescribe(HttpRequest request, std::shared_ptr<HttpSession> session,
                                  std::shared_ptr<CancelToken> cancel = nullptr) {
  std::string text;
  HttpHandlers handlers;
  // The handler refers to text in this coroutine's frame, which lives on while send is awaited.
  handlers.data = [&text](std::string_view chunk) { text.append(chunk); };
  try {
    HttpResponse response = co_await session->send(std::move(request), std::move(handlers), std::move(cancel));
    co_return std::to_string(response.status) + "\n" + text;
  } catch (const AppError& e) {
    co_return e.message();
  }
}

TEST_F(Https, RedirectsChangeTheMethodAndDropCredentialsLikeABrowser) {
  struct Case {
    std::string name;
    int code;
    const char* host;  // of the redirect target
    std::string expected;  // status, method, Cookie, Authorization, Content-Type, body
  };
  const Case cases[] = {
      {"302 turns POST into GET", 302, "127.0.0.1", "200\nGET\nc=1\nBearer t\n-\n"},
      {"303 turns POST into GET", 303, "127.0.0.1", "200\nGET\nc=1\nBearer t\n-\n"},
      {"307 keeps POST and its body", 307, "127.0.0.1", "200\nPOST\nc=1\nBearer t\ntext/plain\nhello"},
      {"308 to another origin drops credentials", 308, "localhost", "200\nPOST\n-\n-\ntext/plain\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "POST";
    request.url = peer_->url("/redirect?code=" + std::to_string(c.code) + "&to=" + encode(peer_->url("/echo", c.host)));
    request.headers = {{"Content-Type", "text/plain"}, {"Cookie", "c=1"}, {"Authorization", "Bearer t"}};
    request.body = "hello";
    EXPECT_EQ(runUntil(sendAndDescribe(std::move(request), session())), c.expected);
  }
}

TEST_F(Https, TooManyRedirectsFailAsATransportError) {
  // An endless chain gets the general transport sentence, not one of its own.
  EXPECT_EQ(runUntil(sendAndDescribe(get(peer_->url("/loop")), session())), "The connection to the server failed.");
}

TEST_F(Https, CookiesSetOnARedirectGoWithTheFollowedRequestOnlyWhenTheSessionKeepsThem) {
  // The cookie comes with the redirect response, so /echo can show it only if the session stored
  // it before following. Its value is encoded because it holds characters such as ; and =.
  const std::string login =
      peer_->url("/redirect?cookie=" + encode("sid=abc; Path=/; Secure; HttpOnly") + "&to=" + encode("/echo"));
  HttpSessionOptions withCookies;
  withCookies.cookies = true;
  auto jar = session(withCookies);
  EXPECT_EQ(runUntil(sendAndDescribe(get(login), jar)), "200\nGET\nsid=abc\n-\n-\n");
  std::vector<HttpCookie> cookies = jar->cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "sid");
  EXPECT_EQ(cookies[0].value, "abc");
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
  EXPECT_TRUE(cookies[0].secure);
  EXPECT_TRUE(cookies[0].httpOnly);
  // A later request on the same session sends it too; another session does not.
  EXPECT_EQ(runUntil(sendAndDescribe(get(peer_->url("/echo")), jar)), "200\nGET\nsid=abc\n-\n-\n");
  auto noJar = session();
  // The redirect is followed all the same, but the Cookie line stays at -.
  EXPECT_EQ(runUntil(sendAndDescribe(get(login), noJar)), "200\nGET\n-\n-\n-\n");
  EXPECT_TRUE(noJar->cookies().empty());
}

TEST_F(Https, AnUntrustedCertificateIsATransportError) {
  // Calls create directly, since the fixture's session() would set the test CA.
  auto systemTrust = HttpSession::create();  // the test CA is not trusted here
  std::string outcome = runUntil(sendAndDescribe(get(peer_->url(bytes(1))), systemTrust));
  EXPECT_EQ(outcome, "An SSL error has occurred and a secure connection to the server cannot be made.");
}

TEST_F(Https, TimeOutsEndASilentServerWithThePlainSentence) {
  struct Case {
    std::string name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds resource;
  };
  // In each row one limit is short and the other is 60 s, so the timeout can be put down to the
  // short one.
  const Case cases[] = {
      {"the wait for further data", 1000ms, 60s},
      {"the whole request", 60s, 700ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSessionOptions options;
    options.idleTimeout = c.idle;
    options.resourceTimeout = c.resource;
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = runUntil(bounded(get(peer_->url("/slow?seconds=10")), session(options), kMax), 20s);
    EXPECT_EQ(outcome.error, "The request timed out.");
    // Well before the peer's 10 s and the other limit's 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::min<std::chrono::milliseconds>(test::scaled(5s), 9s));
  }
}

// results is a plain pointer and must outlive the task; fetchConcurrently sees to that by waiting
// until the last result is in.
Task<void> fetchInto(std::vector<std::string>* results, std::shared_ptr<HttpSession> session, std::string url) {
  results->push_back(co_await sendAndDescribe(get(url), std::move(session)));
}

Task<void> fetchConcurrently(std::vector<std::string>* results, std::shared_ptr<HttpSession> session,
                             std::string url, std::size_t count) {
  // spawn does not wait for a task to end, so the requests overlap. Awaiting them one after
  // another would leave the first without its answer, as the peer holds it back until the others
  // arrive.
  for (std::size_t i = 0; i < count; ++i) spawn(fetchInto(results, session, url));
  while (results->size() < count) co_await sleepFor(5ms);
}

TEST_F(Https, OneSessionRunsSeveralTransfersAtOnceOnTheMainLoop) {
  // The server answers only when all three requests are in flight together.
  std::vector<std::string> results;
  runUntil(fetchConcurrently(&results, session(), peer_->url("/together/together.txt?tag=t&n=3"), 3), 20s);
  // The three answers are equal, so the order in which they finish does not matter.
  EXPECT_EQ(results, std::vector<std::string>(3, "200\ntogether"));
}

// Holds a reference of its own to the token, which therefore stays valid even if the request ends
// before the delay does.
Task<void> cancelAfter(std::shared_ptr<CancelToken> cancel, std::chrono::milliseconds delay) {
  co_await sleepFor(delay);
  cancel->cancel();
}

Task<void> cancelSessionAfter(std::shared_ptr<HttpSession> session, std::chrono::milliseconds delay) {
  co_await sleepFor(delay);
  session->cancelAll();
}

Task<std::string> slowRequestCancelled(std::shared_ptr<HttpSession> session, std::string url, bool wholeSession) {
  auto cancel = CancelToken::create();
  // The canceller is spawned before the request is awaited, so its delay runs while this coroutine
  // is suspended in send.
  if (wholeSession) {
    spawn(cancelSessionAfter(session, 100ms));
  } else {
    spawn(cancelAfter(cancel, 100ms));
  }
  HttpRequest request = get(url);
  // The session can be moved away here because the spawned task has its own copy. With
  // wholeSession the token is passed along but nobody cancels it, so the end then comes from
  // cancelAll.
  co_return co_await sendAndDescribe(std::move(request), std::move(session), std::move(cancel));
}

TEST_F(Https, CancellingEndsATransferAtOnce) {
  for (bool wholeSession : {false, true}) {
    SCOPED_TRACE(wholeSession ? "cancelAll" : "token");
    // A new session for each way of cancelling, so the second round does not depend on what the
    // first left behind.
    auto shared = session();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runUntil(slowRequestCancelled(shared, peer_->url("/slow?seconds=10"), wholeSession), 20s),
              "The operation was cancelled.");
    // Well before the peer's 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::min<std::chrono::milliseconds>(test::scaled(5s), 9s));
    // The session still works afterwards.
    EXPECT_EQ(runUntil(sendAndDescribe(get(peer_->url(bytes(2))), shared)), "200\nxx");
  }
}

}  // namespace
}  // namespace mb
