// Which plain sentence a student reads for each network failure.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cerrno>
#include <string>

#include "base/net/network_error_rules.h"

namespace mb {
namespace {

// Runs two tables of failures, one of libcurl results and one of GLib-style error domains and
// codes, through curlFailure or loadFailure and then networkSentence. Both tables expect wording
// from the same constants, so a given kind of failure reads alike whichever network stack met it.
// Rows are independent of each other, and a mismatch in one does not stop the rest.
constexpr const char* kOffline = "The Internet connection appears to be offline.";
constexpr const char* kNotFound = "A server with the specified hostname could not be found.";
constexpr const char* kCannotConnect = "Could not connect to the server.";
constexpr const char* kTimedOut = "The request timed out.";
constexpr const char* kSecure = "An SSL error has occurred and a secure connection to the server cannot be made.";
constexpr const char* kOther = "The connection to the server failed.";

TEST(NetworkErrorRules, LibcurlResultsReadAsThePlainSentenceOfTheirKind) {
  struct Case {
    CURLcode code;
    // An errno value, with 0 where the row supplies none. It can outweigh a missing route: without
    // one, ECONNREFUSED still gives kCannotConnect, while 0 or ENETUNREACH gives kOffline.
    int osError;
    bool route;
    const char* expected;
  };
  // A missing route does not by itself mean offline: a failed host lookup turns from kNotFound to
  // kOffline, but a timeout keeps kTimedOut and a malformed URL keeps kOther.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, true, kNotFound},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, kOffline},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, false, kOffline},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true, kCannotConnect},
      // a refusal came from the host itself, route or not (loopback peers)
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, kCannotConnect},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, true, kCannotConnect},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false, kOffline},
      {CURLE_COULDNT_CONNECT, 0, false, kOffline},
      {CURLE_OPERATION_TIMEDOUT, 0, true, kTimedOut},
      {CURLE_OPERATION_TIMEDOUT, 0, false, kTimedOut},
      {CURLE_PEER_FAILED_VERIFICATION, 0, true, kSecure},
      {CURLE_SSL_CONNECT_ERROR, 0, true, kSecure},
      {CURLE_SSL_CACERT_BADFILE, 0, true, kSecure},
      {CURLE_SSL_CERTPROBLEM, 0, true, kSecure},
      {CURLE_RECV_ERROR, 0, true, kOther},
      {CURLE_SEND_ERROR, 0, true, kOther},
      {CURLE_GOT_NOTHING, 0, true, kOther},
      {CURLE_TOO_MANY_REDIRECTS, 0, true, kOther},
      {CURLE_URL_MALFORMAT, 0, false, kOther},
  };
  for (const Case& c : cases) {
    // The route is part of the trace because codes repeat: CURLE_COULDNT_RESOLVE_HOST appears once
    // with a route and once without.
    SCOPED_TRACE(std::string(curl_easy_strerror(c.code)) + (c.route ? ", with a route" : ", without a route"));
    EXPECT_EQ(networkSentence(curlFailure(c.code, c.osError, c.route)), c.expected);
  }
}

TEST(NetworkErrorRules, WebEngineLoadErrorsReadAsTheSameSentences) {
  struct Case {
    // The text of a GLib error quark. Codes are numbered separately within each domain, so a code
    // has meaning only together with this string.
    const char* domain;
    int code;
    bool route;
    const char* expected;
  };
  const Case cases[] = {
      {"g-resolver-error-quark", G_RESOLVER_ERROR_NOT_FOUND, true, kNotFound},
      {"g-resolver-error-quark", G_RESOLVER_ERROR_TEMPORARY_FAILURE, false, kOffline},
      {"g-io-error-quark", G_IO_ERROR_HOST_NOT_FOUND, false, kOffline},
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, false, kCannotConnect},
      {"g-io-error-quark", G_IO_ERROR_HOST_UNREACHABLE, true, kCannotConnect},
      {"g-io-error-quark", G_IO_ERROR_NETWORK_UNREACHABLE, false, kOffline},
      {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, true, kTimedOut},
      {"g-tls-error-quark", G_TLS_ERROR_BAD_CERTIFICATE, true, kSecure},
      {"g-io-error-quark", G_IO_ERROR_CONNECTION_CLOSED, true, kOther},
      {"WebKitNetworkError", 399, true, kOther},
  };
  for (const Case& c : cases) {
    // Domain and code are enough to identify a row here, since no pair occurs twice.
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    EXPECT_EQ(networkSentence(loadFailure(c.domain, c.code, c.route)), c.expected);
  }
}

}  // namespace
}  // namespace mb
