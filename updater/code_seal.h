// The code seal of an application bundle: Contents/_CodeSignature holds
// CodeResources, a list of every file of the bundle with its SHA-256 and
// executable bit, and CodeSignature, the Ed25519 public key that sealed it
// followed by its signature over the exact bytes of CodeResources.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace mb::updater {

// A bundle has a few hundred files; an update archive at most this many
// entries, so no genuine seal lists more.
inline constexpr std::size_t kMaxSealedFiles = 19999;
// Folders nest this deep at most.
inline constexpr int kMaxSealDepth = 64;
// CodeResources of kMaxSealedFiles entries with long names stays below this.
inline constexpr std::size_t kMaxCodeResourcesBytes = 8388608;
inline constexpr const char* kCodeResourcesPath = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kCodeSignaturePath = "Contents/_CodeSignature/CodeSignature";

inline constexpr const char* kSealInvalid = "The update bundle's code signature is invalid.";
inline constexpr const char* kSealNotRelease = "The update bundle is not signed by the Marrowby release key.";

// Where a bundle is checked.
enum class BundlePlace {
  anywhere,
  // Inside a folder that only root may change, such as /opt/marrowby: the
  // program there runs as root through the VPN's administrator action, so
  // every file and folder of the bundle must be root's and writable by no
  // group and no other user.
  rootOnly,
};

// One file as the seal records it.
struct SealedFile {
  std::string sha256;       // 64 lower-case hexadecimal digits
  bool executable = false;  // some execute bit is set (sealed as mode 0755, else 0644)

  bool operator==(const SealedFile&) const = default;
};

// Every regular file under `bundle` except the two seal files, by path
// relative to the bundle. Walks without following links and refuses
// anything but folders and regular files, set-id and sticky bits, names that
// are not UTF-8, more than kMaxSealedFiles files and deeper than
// kMaxSealDepth; throws AppError naming the refused path.
std::map<std::string, SealedFile> listBundle(const std::filesystem::path& bundle);

// Seals `bundle` with the raw 32-byte Ed25519 private key, replacing an
// earlier seal.
void writeSeal(const std::filesystem::path& bundle, std::string_view privateKey);

// The fingerprint the build pins: the SHA-256 of the raw 32-byte public key
// as 64 lower-case hexadecimal digits.
std::string sealKeyFingerprint(std::string_view publicKey);

// Checks the seal: the signature over CodeResources by the key it names;
// at BundlePlace::rootOnly, that no file or folder of the bundle is
// writable by a group or other users ("The copied update is writable by
// other users at <path>.") or owned by anyone but root ("The copied update
// is not owned by root at <path>."); that the bundle holds exactly the
// sealed files (kSealInvalid); then that the seal names this app and its key
// has `fingerprint` (kSealNotRelease).
void verifySeal(const std::filesystem::path& bundle, std::string_view fingerprint,
                BundlePlace place = BundlePlace::anywhere);

}  // namespace mb::updater
