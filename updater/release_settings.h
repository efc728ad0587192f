// What a build of Marrowby trusts and where it looks for releases. The
// values come from CMake cache variables given when the release is built
// (never from outside data); tests pass their own values in-process.
#pragma once

#include <string>

namespace mb::updater {

// Every release manifest names this product; a manifest for another
// platform is refused before anything is downloaded.
inline constexpr const char* kProduct = "marrowby-linux";
// The oldest system a release asks for unless it says otherwise, and what the
// publisher writes: the glibc of Debian 12. It changes together with
// systemVersion(), or no release is ever eligible.
inline constexpr const char* kDefaultMinimumSystemVersion = "2.36";
// This build's processor as release manifests name it.
inline constexpr const char* kArchitecture = "x64";

// The trust anchors of releases.
struct ReleaseTrust {
  // Base64 text of the 44-byte DER SubjectPublicKeyInfo of the Ed25519 key
  // that signs release manifests.
  std::string anchor;
  // 64 lower-case hexadecimal digits: the SHA-256 of the raw 32-byte Ed25519
  // public key that seals release bundles.
  std::string sealFingerprint;
};

// Base addresses of the release sources.
struct UpdateEndpoints {
  std::string service;   // "https://host[:port]", no trailing "/"
  std::string codeHost;  // "https://host/owner/repository", no trailing "/"
  std::string mirror1;   // "https://host[:port]/"; the code-host address follows it
  std::string mirror2;
};

struct ReleaseSettings {
  ReleaseTrust trust;
  UpdateEndpoints endpoints;
};

// The values this build was configured with.
ReleaseSettings buildReleaseSettings();

// The running system's version as releases compare it: the glibc version,
// such as "2.36".
std::string systemVersion();

}  // namespace mb::updater
