/*
 * Gathers the values fixed at build time into one structure and reads the system's version at run
 * time.
 */
#include "updater/release_settings.h"

#include <gnu/libc-version.h>

namespace mb::updater {

ReleaseSettings buildReleaseSettings() {
  return ReleaseSettings{
      .trust = {.anchor = MB_UPDATE_TRUST_ANCHOR, .sealFingerprint = MB_UPDATE_SEAL_FINGERPRINT},
      .endpoints = {.service = MB_UPDATE_SERVICE_URL,
                    .codeHost = MB_UPDATE_CODE_HOST_URL,
                    .mirror1 = MB_UPDATE_MIRROR1_URL,
                    .mirror2 = MB_UPDATE_MIRROR2_URL},
  };
}

// Asks the glibc loaded now, not the one built against.
std::string systemVersion() { return gnu_get_libc_version(); }

}  // namespace mb::updater
