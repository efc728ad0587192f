/*
 * Turns the bytes of a signed update envelope into an UpdateManifest and decides whether that
 * release suits this system. verified() extracts the raw key from the trust anchor and hands
 * parse() a verifier bound to it. parse() checks the envelope, then the signature, and only then
 * reads the payload as JSON, so no field of the release is interpreted before its signature holds.
 * The first broken rule throws, and a manifest is returned only when complete. file() and
 * eligible() then work on its normalised fields without changing them.
 */
#include "updater/update_manifest.h"

#include <charconv>
#include <cmath>

#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "base/core/regex.h"
#include "base/core/texts.h"
#include "updater/crypto.h"
#include "updater/release_settings.h"
#include "updater/semantic_version.h"
#include "updater/text_fold.h"

namespace mb::updater {
namespace {

// One sentence for a wrong format number, a missing member, a signature of the wrong length and a
// failed verification alike.
constexpr const char* kBadSignature = "The update manifest signature is invalid.";
constexpr const char* kBadFields = "Invalid update manifest fields.";
// Up to 132 characters: 1, then 127, then the 4 of ".zip". With no slash and no leading dot
// allowed, a name is a single plain path component.
constexpr const char* kNamePattern = "^[A-Za-z0-9][A-Za-z0-9._+\\-]{0,127}\\.zip$";
constexpr const char* kDigestPattern = "^[0-9a-f]{64}$";
constexpr const char* kSystemVersionPattern = "^[0-9]+(?:\\.[0-9]+){0,2}$";
constexpr const char* kArchitectures[] = {"arm64", "x64", "universal"};
// An SPKI of an Ed25519 key is 44 bytes: a 12-byte DER prefix, then the key.
constexpr std::size_t kAnchorBytes = 44;

// from_chars stops at the first character it cannot use, so the end is compared too: "12a" is
// refused although 12 was read. An empty text and a number beyond 64 bits fail through the error
// code.
bool parsesAsInt64(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// Keeps empty pieces: "14." gives "14" and "", and an empty text gives one empty piece. The views
// point into `text`, whose characters must outlive them.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('.', start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// A whole number from 1 to kMaxPackageBytes, not a Boolean. A float is
// range-checked before it is converted, so 1e300 never reaches a cast.
bool packageSize(const Json& value, std::int64_t& size) {
  // Compared while still unsigned, so a number above the signed range is refused before the cast
  // instead of turning negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n < 1 || n > static_cast<std::uint64_t>(kMaxPackageBytes)) return false;
    size = static_cast<std::int64_t>(n);
    return true;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 1 || n > kMaxPackageBytes) return false;
    size = n;
    return true;
  }
  if (value.is_number_float()) {
    const double n = value.get<double>();
    // 1024.0 is accepted as 1024 and 1024.5 is refused. The limit, 2^31, is exact as a double, so
    // the comparison does not round.
    if (!std::isfinite(n) || n != std::floor(n) || n < 1 || n > static_cast<double>(kMaxPackageBytes)) return false;
    size = static_cast<std::int64_t>(n);
    return true;
  }
  return false;
}

// False on the first unsuitable member. `file.size` may be set by then, so the caller must discard
// `file` after a failure.
bool readFile(const Json& entry, UpdateFile& file) {
  if (!entry.is_object()) return false;
  const std::string* name = stringMember(entry, "name");
  const Json* size = member(entry, "size");
  const std::string* digest = stringMember(entry, "sha256");
  if (!name || !matches(*name, kNamePattern) || !size || !packageSize(*size, file.size) || !digest ||
      !matches(*digest, kDigestPattern)) {
    return false;
  }
  file.name = *name;
  file.sha256 = *digest;
  return true;
}

}  // namespace

std::string anchorPublicKey(std::string_view anchor) {
  const std::optional<std::string> spki = decodeBase64(anchor);
  if (!spki || spki->size() != kAnchorBytes) return "";
  // Skips the 44 - 32 = 12 bytes of prefix and returns bytes 12 to 43. The empty text above is the
  // failure value that verified() tests for.
  return spki->substr(kAnchorBytes - kEd25519KeyBytes);
}

UpdateManifest UpdateManifest::parse(std::string_view envelopeBytes, const Verifier& verify) {
  const Json envelope = jsonObject(envelopeBytes, kMaxManifestBytes);

  // The envelope: format 1 (a number, never a Boolean), a payload text and a
  // Base64 signature of exactly 64 bytes.
  const Json* format = member(envelope, "format");
  const std::string* payload = stringMember(envelope, "payload");
  const std::string* signatureText = stringMember(envelope, "signature");
  // Compared as a double, so both 1 and 1.0 count as format 1.
  if (!format || !format->is_number() || format->get<double>() != 1.0 || !payload || !signatureText) {
    throw AppError(kBadSignature);
  }
  const std::optional<std::string> signature = decodeBase64(*signatureText);
  if (!signature || signature->size() != kEd25519SignatureBytes) throw AppError(kBadSignature);

  // The signature covers the payload text's bytes as decoded, nothing else.
  if (!verify(*payload, *signature)) throw AppError(kBadSignature);

  const Json body = jsonObject(*payload, kMaxManifestBytes);
  const std::string* product = stringMember(body, "product");
  const std::string* version = stringMember(body, "version");
  const std::string* tag = stringMember(body, "tag");
  const Json* files = member(body, "files");
  if (!product || *product != kProduct || !version || !tag || !matches(*tag, kTagPattern) || !files ||
      !files->is_object()) {
    throw AppError(kBadFields);
  }
  (void)SemanticVersion::parse(*version);

  UpdateManifest manifest;
  const std::string* minimum = stringMember(body, "minimumSystemVersion");
  // The default goes through the same checks below as a value from the manifest.
  manifest.minimumSystemVersion = minimum ? *minimum : kDefaultMinimumSystemVersion;
  bool minimumValid = matches(manifest.minimumSystemVersion, kSystemVersionPattern);
  // The pattern lets through digits of any length. A number too large for 64 bits must fail here,
  // because eligible() would skip it and compare the remaining numbers in the wrong places.
  for (std::string_view piece : splitDots(manifest.minimumSystemVersion)) {
    minimumValid = minimumValid && parsesAsInt64(piece);
  }
  if (!minimumValid) throw AppError(texts::kInvalidMinimumSystem);

  // Keys other than these three are ignored. A listed entry that is malformed rejects the whole
  // manifest, even when the other packages are fine.
  for (const char* architecture : kArchitectures) {
    const Json* entry = member(*files, architecture);
    if (!entry) continue;
    UpdateFile file;
    if (!readFile(*entry, file)) throw AppError("Invalid update file for " + std::string(architecture) + ".");
    manifest.files.emplace(architecture, std::move(file));
  }
  if (manifest.files.empty()) throw AppError("The update has no compatible package.");

  // "v1.4.0" is kept as "1.4.0", the form eligible() compares with the failed versions.
  manifest.version = version->starts_with('v') ? version->substr(1) : *version;
  manifest.tag = *tag;
  const std::string* channel = stringMember(body, "channel");
  // Any value but "beta", a missing one included, becomes "stable", so the field has just two
  // values.
  manifest.channel = channel && *channel == "beta" ? "beta" : "stable";
  const std::string* notes = stringMember(body, "notes");
  manifest.notes = notes ? graphemePrefix(*notes, kMaxNotesCharacters) : "";
  return manifest;
}

UpdateManifest UpdateManifest::verified(std::string_view envelope, std::string_view anchor) {
  const std::string key = anchorPublicKey(anchor);
  if (key.empty()) throw AppError("Missing update trust key.");
  // The lambda refers to the local key, which is enough because parse() uses the verifier only
  // before it returns.
  return parse(envelope, [&key](std::string_view payload, std::string_view signature) {
    return ed25519Verify(key, payload, signature);
  });
}

// An exact match wins over "universal". The pointer leads into this manifest's map and is valid
// only as long as that entry.
const UpdateFile* UpdateManifest::file(std::string_view architecture) const {
  auto found = files.find(std::string(architecture));
  if (found == files.end()) found = files.find("universal");
  return found == files.end() ? nullptr : &found->second;
}

// Each test can only refuse: system version, newer release, channel, then failed versions. The
// release version is parsed first, so a malformed one throws whatever the system is.
bool UpdateManifest::eligible(const std::string& current, bool beta, const std::vector<std::string>& failed,
                              const std::string& os) const {
  const SemanticVersion release = SemanticVersion::parse(version);

  // The system must be at least the minimum, compared number by number with
  // missing numbers as 0; pieces that are not numbers are skipped.
  auto numbers = [](std::string_view text) {
    std::vector<std::int64_t> out;
    for (std::string_view piece : splitDots(text)) {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
    }
    return out;
  };
  const std::vector<std::int64_t> system = numbers(os);
  const std::vector<std::int64_t> minimum = numbers(minimumSystemVersion);
  for (std::size_t i = 0; i < std::max(system.size(), minimum.size()); ++i) {
    const std::int64_t have = i < system.size() ? system[i] : 0;
    const std::int64_t need = i < minimum.size() ? minimum[i] : 0;
    // The first difference decides. System 10.15 meets minimum 10.9 since 15 > 9, while 14.2 fails
    // 14.2.1 because its missing third number counts as 0.
    if (have != need) {
      if (have < need) return false;
      break;
    }
  }

  // Only a newer release; an equivalent one is not offered again.
  if (!(SemanticVersion::parse(current) < release)) return false;
  // Without beta, both signs must agree: a pre-release version is refused even when its channel
  // says "stable". With beta, stable releases are offered too.
  if (!beta && (!release.prerelease().empty() || channel != "stable")) return false;
  for (const std::string& text : failed) {
    // Compared as text, not as versions, so an entry blocks only the identical spelling.
    if (text == version) return false;
  }
  return true;
}

}  // namespace mb::updater
