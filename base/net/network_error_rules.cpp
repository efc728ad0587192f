/*
 * Sorts libcurl results and GLib load errors into one small set of failure kinds, and turns a kind
 * into the sentence to show. Sorting and wording are separate steps joined only by the enum, so a
 * new kind needs a case in the sentence switch as well as in a classifier. Nothing here keeps
 * state or probes the network: the caller supplies the errno and whether a route exists.
 */
#include "base/net/network_error_rules.h"

#include <gio/gio.h>

#include <cerrno>

namespace mb {

std::string_view networkSentence(NetworkFailure failure) {
  switch (failure) {
    case NetworkFailure::offline:
      return "The Internet connection appears to be offline.";
    case NetworkFailure::hostNotFound:
      return "A server with the specified hostname could not be found.";
    case NetworkFailure::cannotConnect:
      return "Could not connect to the server.";
    case NetworkFailure::timedOut:
      return "The request timed out.";
    case NetworkFailure::secureConnection:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NetworkFailure::other:
      break;
  }
  // Reached for `other` and for a value outside the enumerators, so the result is never empty.
  return "The connection to the server failed.";
}

NetworkFailure curlFailure(CURLcode code, int osError, bool internetRoute) {
  switch (code) {
    // no route, or a name that does not resolve
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return internetRoute ? NetworkFailure::hostNotFound : NetworkFailure::offline;
    // refused, or the host or its network unreachable
    case CURLE_COULDNT_CONNECT:
      // `||` binds before `?:`. Without a route, ECONNREFUSED still gives cannotConnect, while an
      // osError of 0 gives offline.
      return internetRoute || osError == ECONNREFUSED ? NetworkFailure::cannotConnect : NetworkFailure::offline;
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkFailure::timedOut;
    // the handshake, the certificate or the trust anchors
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return NetworkFailure::secureConnection;
    // CURLE_OK would land here too and count as a failure, so callers must rule out success first.
    default:
      return NetworkFailure::other;
  }
}

// The domain is compared first because a GLib code has meaning only within its domain; an unknown
// domain ends as `other`.
NetworkFailure loadFailure(std::string_view domain, int code, bool internetRoute) {
  if (domain == "g-resolver-error-quark") {
    return internetRoute ? NetworkFailure::hostNotFound : NetworkFailure::offline;
  }
  if (domain == "g-tls-error-quark") return NetworkFailure::secureConnection;
  if (domain == "g-io-error-quark") {
    switch (code) {
      case G_IO_ERROR_HOST_NOT_FOUND:
        return internetRoute ? NetworkFailure::hostNotFound : NetworkFailure::offline;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return NetworkFailure::cannotConnect;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return internetRoute ? NetworkFailure::cannotConnect : NetworkFailure::offline;
      case G_IO_ERROR_TIMED_OUT:
        return NetworkFailure::timedOut;
      default:
        break;
    }
  }
  return NetworkFailure::other;
}

}  // namespace mb
