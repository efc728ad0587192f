// What a student reads when a network request fails: one plain sentence per
// kind of failure, in place of the transport library's own wording (which
// goes to the log instead). libcurl's results and the web engine's load
// errors are sorted into the same few kinds, so every window says the same
// thing for the same fault.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace mb {

enum class NetworkFailure {
  offline,           // no route to the Internet at all
  hostNotFound,      // the name did not resolve, with a route present
  cannotConnect,     // refused, or the host or its network unreachable
  timedOut,          // a deadline passed
  secureConnection,  // the TLS handshake or the certificate failed
  other,             // anything else the transfer ran into
};

// The sentence shown for a kind of failure.
std::string_view networkSentence(NetworkFailure failure);

// The kind of a libcurl result other than CURLE_OK. `osError` is the errno
// of a failed connect (0 when unknown). `internetRoute` says whether the
// machine has a default route: without one a name that does not resolve or
// a host that cannot be reached means the computer is offline, while a
// refused connection still reached its host.
NetworkFailure curlFailure(CURLcode code, int osError, bool internetRoute);

// The kind of a GLib error that ended a web engine load, by the name of its
// domain (g_quark_to_string) and its code.
NetworkFailure loadFailure(std::string_view domain, int code, bool internetRoute);

}  // namespace mb
