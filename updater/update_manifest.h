// The signed release manifest (update-manifest.json): its strict reader and
// the two decisions taken on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mb::updater {

// Envelope and payload are each at most this many bytes: a manifest names a
// handful of packages and a short text, far below this.
inline constexpr std::size_t kMaxManifestBytes = 65536;
// The largest package a manifest may name: 2 GiB (2^31 itself included).
inline constexpr std::int64_t kMaxPackageBytes = 2147483648;
// Release notes are cut to this many user-perceived characters.
inline constexpr std::size_t kMaxNotesCharacters = 2000;
// Release tags: a letter or digit, then up to 63 letters, digits, ".", "_",
// "+" or "-". Also the pattern of a staging folder's name.
inline constexpr const char* kTagPattern = "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,63}$";

// One package: the exact size and digest a download must have.
struct UpdateFile {
  std::string name;      // the file name, ending in ".zip"
  std::int64_t size = 0;  // bytes
  std::string sha256;    // 64 lower-case hexadecimal digits
};

struct UpdateManifest {
  std::string version;  // without a leading "v"
  std::string tag;
  std::string channel;  // "stable" or "beta"
  std::string minimumSystemVersion;
  std::string notes;
  std::map<std::string, UpdateFile> files;  // by architecture: "arm64", "x64", "universal"

  // Answers whether `signature` (64 bytes) signs `payload`; may throw, and
  // its error then passes through the reader unchanged.
  using Verifier = std::function<bool(std::string_view payload, std::string_view signature)>;

  // Reads an envelope {format, payload, signature}; the signature must cover
  // the decoded payload text's bytes exactly. Throws AppError with the first
  // failed rule's sentence.
  static UpdateManifest parse(std::string_view envelope, const Verifier& verify);

  // parse() with the Ed25519 key of `anchor` (Base64 of the 44-byte SPKI);
  // "Missing update trust key." when the anchor is not that.
  static UpdateManifest verified(std::string_view envelope, std::string_view anchor);

  // The package for `architecture`, else the "universal" one, else nullptr.
  const UpdateFile* file(std::string_view architecture) const;

  // Whether this release may be offered to a running `current` version on
  // the channel given by `beta`, on a system of version `os`, when the
  // versions in `failed` must never be offered again. Throws the version
  // errors of `version` and `current`.
  bool eligible(const std::string& current, bool beta, const std::vector<std::string>& failed,
                const std::string& os) const;
};

// The raw 32-byte Ed25519 key inside a trust anchor, or "" when the anchor
// is not Base64 of exactly 44 bytes.
std::string anchorPublicKey(std::string_view anchor);

}  // namespace mb::updater
