/*
 * Decides whether an update may go on, in two stages: the downloaded archive is matched to its
 * manifest entry by size and digest, and the unpacked bundle is then matched by seal, identity and
 * processor. Neither function returns a result; a failed check throws, so reaching the next
 * statement in the caller means that all of them passed.
 */
#include "updater/app_verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/plist.h"
#include "base/core/texts.h"
#include "base/core/unique_fd.h"
#include "updater/code_seal.h"
#include "updater/crypto.h"
#include "updater/elf_arch.h"

namespace mb::updater {

void verifyArchive(const std::filesystem::path& path, const UpdateFile& file) {
  // A negative size cannot be met by any file; the manifest never holds one.
  const std::uint64_t size = file.size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(file.size);
  checkFileDigest(path, size, file.sha256, {"Update package size mismatch.", "Update package SHA-256 mismatch."});
}

void verifyApp(const std::filesystem::path& bundle, const std::string& version, const std::string& architecture,
               const std::string& sealFingerprint, BundlePlace place) {
  // Runs first, so Info.plist and the executable are parsed only after their digests matched the
  // signed list.
  verifySeal(bundle, sealFingerprint, place);

  const Json info = readPlistFile(bundle / "Contents" / "Info.plist");
  const std::string* identifier = stringMember(info, "CFBundleIdentifier");
  const std::string* shortVersion = stringMember(info, "CFBundleShortVersionString");
  const std::string* executable = stringMember(info, "CFBundleExecutable");
  // Each pointer is tested before it is read, because a missing member comes back as null. The
  // version is compared as a whole string: 1.2.0 does not match 1.2.0-beta.
  if (!info.is_object() || !identifier || *identifier != AppIdentity::kBundleIdentifier || !shortVersion ||
      *shortVersion != version || !executable || *executable != "Marrowby") {
    throw AppError("The update bundle identity or version is incorrect.");
  }

  const std::vector<std::string> architectures = elfArchitectures(bundle / "Contents" / "MacOS" / "Marrowby");
  const std::string required = architecture == "x64" ? "x86_64" : "arm64";
  // One matching entry is enough; an empty list is refused too.
  if (std::find(architectures.begin(), architectures.end(), required) == architectures.end()) {
    throw AppError(texts::kUnsupportedProcessor);
  }
}

}  // namespace mb::updater
