// marrowby-seal: seals a Marrowby.app for release.
//
//   marrowby-seal seal KEY.pem BUNDLE.app   writes Contents/_CodeSignature
//   marrowby-seal fingerprint KEY.pem       prints the fingerprint a build pins
//
// KEY.pem is an Ed25519 private key as `openssl genpkey -algorithm ed25519`
// writes it (PKCS#8). Errors go to standard error with status 1.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "updater/code_seal.h"
#include "updater/crypto.h"

namespace {

// A PEM key file is a few hundred bytes.
constexpr std::size_t kMaxKeyFileBytes = 65536;

std::string readKey(const std::string& path) {
  std::optional<std::string> pem = mb::readFileBounded(path, kMaxKeyFileBytes);
  if (!pem) throw mb::AppError("The key file does not exist.");
  std::optional<std::string> key = mb::updater::ed25519PrivateKeyFromPem(*pem);
  mb::updater::wipe(*pem);
  if (!key) throw mb::AppError("Expected an Ed25519 PKCS#8 private key.");
  return *key;
}

int usage() {
  std::fputs("usage: marrowby-seal seal KEY.pem BUNDLE.app | marrowby-seal fingerprint KEY.pem\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "seal") {
      std::string key = readKey(args[1]);
      mb::updater::writeSeal(args[2], key);
      mb::updater::wipe(key);
      return 0;
    }
    if (args.size() == 2 && args[0] == "fingerprint") {
      std::string key = readKey(args[1]);
      const std::string line = mb::updater::sealKeyFingerprint(mb::updater::ed25519PublicKey(key)) + "\n";
      mb::updater::wipe(key);
      std::fputs(line.c_str(), stdout);
      return 0;
    }
    return usage();
  } catch (...) {
    std::fprintf(stderr, "%s\n", mb::describe(std::current_exception()).c_str());
    return 1;
  }
}
