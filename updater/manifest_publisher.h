// The release tool: --make-manifest hashes the release's packages, signs a
// manifest with the key in MARROWBY_UPDATE_ED25519_KEY, checks it with the
// updater's own reader and writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mb::updater {

// The environment variable that holds the release-signing key (PEM, PKCS#8).
inline constexpr const char* kReleaseKeyVariable = "MARROWBY_UPDATE_ED25519_KEY";

// Publishes the manifest that `arguments` (the words after the flag:
// --version V --out P --file arch=path [--file ...] [--tag T] [--notes N],
// in pairs, any order) describe, signed by the key in kReleaseKeyVariable,
// which must be the key of `anchor`. Nothing is written unless every check
// passed. Returns the line to print, "Signed update manifest for Marrowby V.".
std::string publishManifest(const std::vector<std::string>& arguments, std::string_view anchor);

// The --make-manifest mode: publishManifest() with this build's anchor, then
// the line on standard output.
void runManifestPublisher(const std::vector<std::string>& arguments);

}  // namespace mb::updater
