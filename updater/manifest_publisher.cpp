/*
 * Turns publisher arguments into a signed release manifest. Arguments are read in pairs and each
 * package is hashed as it is met; then the signing key comes from the environment and must match
 * the anchor before anything is signed. The signed payload travels as a string inside an envelope,
 * which goes through UpdateManifest::verified() before it is written. Failures are thrown, so each
 * step can rely on the earlier ones.
 */
#include "updater/manifest_publisher.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/internet_time.h"
#include "base/core/json_util.h"
#include "base/core/unique_fd.h"
#include "updater/crypto.h"
#include "updater/release_settings.h"
#include "updater/semantic_version.h"
#include "updater/update_manifest.h"

namespace mb::updater {
namespace {

constexpr const char* kArchitectures[] = {"arm64", "x64", "universal"};

// The private key, wiped when it goes out of scope.
class SecretKey {
 public:
  explicit SecretKey(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretKey() { wipe(bytes_); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

Json packageEntry(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), path);
  const FileDigest digest = hashDescriptor(fd.get());
  // Only the last path component is published: "dist/app.zip" is recorded as "app.zip". Size and
  // hash come from one digest of the same open file.
  return Json{{"name", std::filesystem::path(path).filename().string()},
              {"size", static_cast<std::int64_t>(digest.size)},
              {"sha256", digest.sha256}};
}

}  // namespace

std::string publishManifest(const std::vector<std::string>& arguments, std::string_view anchor) {
  std::map<std::string, std::string> options;
  Json files = Json::object();
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (i + 1 >= arguments.size()) throw AppError("Missing publisher argument.");
    const std::string& word = arguments[i];
    const std::string& value = arguments[i + 1];
    if (word != "--file") {
      options[word] = value;  // a repeated option keeps its last value
      continue;
    }
    // "arch=path", split at the first "="; an empty piece is dropped, so
    // "x64=" and "=path" are one piece and refused.
    const std::size_t equals = value.find('=');
    const std::string architecture = value.substr(0, equals);
    // Without "=", equals is npos and equals + 1 wraps to 0, which would take the whole value as
    // the path; hence the separate case.
    const std::string path = equals == std::string::npos ? "" : value.substr(equals + 1);
    const bool known = std::find(std::begin(kArchitectures), std::end(kArchitectures), architecture) !=
                       std::end(kArchitectures);
    // Unlike the other options, a repeated architecture is refused, not replaced.
    if (architecture.empty() || path.empty() || !known || files.contains(architecture)) {
      throw AppError("Invalid release file argument.");
    }
    files[architecture] = packageEntry(path);
  }
  if (!options.contains("--version") || !options.contains("--out") || files.empty()) {
    throw AppError("Publisher requires --version, --out and --file arch=path.");
  }
  const std::string& versionText = options["--version"];
  const SemanticVersion version = SemanticVersion::parse(versionText);

  const char* pem = std::getenv(kReleaseKeyVariable);
  // The null test comes first because a string_view must not be built from a null pointer.
  if (pem == nullptr || std::string_view(pem).find("BEGIN PRIVATE KEY") == std::string_view::npos) {
    throw AppError(std::string(kReleaseKeyVariable) + " is missing.");
  }
  std::optional<std::string> parsedKey = ed25519PrivateKeyFromPem(pem);
  if (!parsedKey) throw AppError("Expected an Ed25519 PKCS#8 private key.");
  const SecretKey key(std::move(*parsedKey));
  // A moved-from string has unspecified contents, so it is wiped as well.
  wipe(*parsedKey);

  const std::optional<std::string> anchorBytes = decodeBase64(anchor);
  const std::string publicKey = ed25519PublicKey(key.bytes());
  // Only the anchor's tail is compared, so a bare key and one behind a prefix both match: of 44
  // bytes, the last 32 count. The size test keeps the unsigned subtraction from wrapping.
  if (!anchorBytes || anchorBytes->size() < kEd25519KeyBytes ||
      anchorBytes->substr(anchorBytes->size() - kEd25519KeyBytes) != publicKey) {
    throw AppError("The release key does not match installed applications.");
  }

  // A prerelease part selects the channel: "1.2.0-beta.1" gives beta, "1.2.0" gives stable and,
  // without --tag, the tag "v1.2.0".
  const std::string payload = writeJson(Json{
      {"product", kProduct},
      {"version", versionText},
      {"tag", options.contains("--tag") ? options["--tag"] : "v" + versionText},
      {"channel", version.prerelease().empty() ? "stable" : "beta"},
      {"minimumSystemVersion", kDefaultMinimumSystemVersion},
      {"releasedAt", formatInternetDateTime(std::chrono::system_clock::now())},
      {"notes", options.contains("--notes") ? options["--notes"] : ""},
      {"files", std::move(files)},
  });
  // The payload is embedded as the very string that is signed; as a nested object it would be
  // serialised again, and any changed byte would break the signature.
  const std::string envelope = writeJson(Json{
      {"format", 1},
      {"payload", payload},
      {"signature", encodeBase64(ed25519Sign(key.bytes(), payload))},
  });

  // The updater's own reader must accept what is published.
  (void)UpdateManifest::verified(envelope, anchor);
  atomicWrite(options["--out"], envelope);
  return "Signed update manifest for Marrowby " + versionText + ".";
}

void runManifestPublisher(const std::vector<std::string>& arguments) {
  const std::string line = publishManifest(arguments, buildReleaseSettings().trust.anchor) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace mb::updater
