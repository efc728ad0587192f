// The private session file shared by the app and its root helper:
// vpn-runtime/session.json in the state directory. It carries the session's
// bearer token, the identity of the app process the helper serves, the time
// of writing and the proxy node. One reader serves every side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/core/json_util.h"
#include "proxy/node.h"
#include "vpn/process_identity.h"

namespace mb::vpn {

// A session file is never larger: a node with every field at its limit fits.
inline constexpr std::size_t kMaxSessionBytes = 65536;
// The root helper accepts a file written less than this many seconds ago (or
// ahead): long enough for the administrator prompt, short enough that an old
// file cannot start a helper.
inline constexpr double kPrivilegedWindowSeconds = 300;
// 32 random bytes, written as 64 lowercase hexadecimal characters.
inline constexpr std::size_t kTokenBytes = 32;

inline constexpr const char* kSessionOpenFailed = "The private VPN configuration could not be opened.";
inline constexpr const char* kSessionNotPrivate = "The VPN configuration is not a private regular file.";
inline constexpr const char* kSessionReadFailed = "Reading the VPN configuration failed.";
inline constexpr const char* kSessionTooLarge = "The VPN configuration is too large.";
inline constexpr const char* kSessionInvalid = "Invalid VPN helper configuration.";
inline constexpr const char* kCallerUnauthenticated = "The VPN helper's caller could not be authenticated.";
inline constexpr const char* kSessionOtherOwner = "The VPN configuration has a different owner.";

struct HelperConfiguration {
  std::int64_t version = 1;
  std::string token;         // the control socket's bearer token
  ProcessIdentity parent;    // the app process the helper serves
  double createdAt = 0;      // seconds since 1970, with the fraction
  proxy::ProxyNode node;     // the session's proxy node (carries its secrets)
};

Json toJson(const HelperConfiguration& configuration);
// Decodes the file's bytes: any key order, unknown keys ignored, every listed
// key present with its type. Throws the decoding error.
HelperConfiguration configurationFromBytes(std::string_view bytes);

// A fresh token: 32 secure random bytes as 64 lowercase hexadecimal digits.
std::string makeToken();

// Reads and checks the session file. `privileged` is the root helper's read
// (root, a live caller with the helper's own executable, a recent file, and
// a path that names the caller's own file as the caller sees it: see
// helperCaller); otherwise the file must belong to the reading user. Throws
// one sentence.
HelperConfiguration readPrivate(const std::filesystem::path& file, bool privileged);

// Writes a new session for `node` from this process: its own identity, a
// new token and the time now; the folder is made 0700 and the file replaced
// atomically with mode 0600. Throws as the steps fail.
HelperConfiguration writeSession(const std::filesystem::path& file, const proxy::ProxyNode& node);

}  // namespace mb::vpn
