// The two checks every update passes: a downloaded file is exactly the one a
// signed manifest names, and an unpacked bundle is a sealed copy of this app
// of the expected version for this processor.
#pragma once

#include <filesystem>
#include <string>

#include "updater/code_seal.h"
#include "updater/update_manifest.h"

namespace mb::updater {

// The file's size (without following a link; it must be a regular file)
// must be `file.size` ("Update package size mismatch.", checked before any
// hashing), and its SHA-256 over kHashChunkBytes reads must be `file.sha256`
// ("Update package SHA-256 mismatch."). File-system errors pass through.
void verifyArchive(const std::filesystem::path& path, const UpdateFile& file);

// In order: the seal and its key (verifySeal with `sealFingerprint`, and
// at `place` its rule for who may change the bundle);
// Info.plist names this app, exactly `version` and the executable
// "Marrowby" ("The update bundle identity or version is incorrect."); the
// executable runs on `architecture` ("x64" needs x86_64, any other name
// arm64).
void verifyApp(const std::filesystem::path& bundle, const std::string& version, const std::string& architecture,
               const std::string& sealFingerprint, BundlePlace place = BundlePlace::anywhere);

}  // namespace mb::updater
