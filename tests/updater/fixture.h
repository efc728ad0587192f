// Shared fixtures of the updater tests: throw-away keys and certificates,
// sealed bundles built by the release tool, and the programs the build
// makes for them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace mb::updater::test {

using mb::test::readFile;
using mb::test::runProcess;
using mb::test::TempDir;

inline std::string fixture(const std::string& name) { return MB_SOURCE_DIR "/tests/updater/fixtures/" + name; }

// The sealing tool and the stub app the build makes for these tests.
inline std::string sealTool() { return MB_SEAL_TOOL; }
inline std::string stubApp() { return MB_STUB_APP; }

// Keys and certificates made by fixtures/mkpki.sh in a folder of their own.
class Pki {
 public:
  Pki() {
    const mb::test::ProcessResult made = runProcess({"/bin/sh", fixture("mkpki.sh"), dir_.path().string()});
    if (made.status != 0) throw std::runtime_error("mkpki.sh failed: " + made.err);
  }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }
  std::string anchor() const { return readFile(dir_ / "release.anchor"); }
  std::string otherAnchor() const { return readFile(dir_ / "other-release.anchor"); }
  std::string fingerprintA() const { return readFile(dir_ / "seal-a.fingerprint"); }
  std::string fingerprintB() const { return readFile(dir_ / "seal-b.fingerprint"); }

 private:
  TempDir dir_;
};

// A test suite whose tests share one set of keys and certificates.
class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline Pki* pki_ = nullptr;
};

// How make_bundle.py builds one bundle.
struct BundleSpec {
  std::string version = "1.0.0";
  std::string sealKey;                 // "" leaves it unsealed
  std::string executable = stubApp();  // the program copied in as Contents/MacOS/Marrowby
  std::string identifier = "cn.org.fenmoor.marrowby";
  std::string executableName = "Marrowby";
  std::string behaviour = "ack";  // what the stub does when started as the app
  std::string exeMode = "0755";
  std::string zip;                // "" for none
  std::string zipProducer = "zipfile";
};

// Builds <dir>/Marrowby.app (and the zip) and returns the bundle's path.
inline std::filesystem::path makeBundle(const std::filesystem::path& dir, const BundleSpec& spec) {
  std::vector<std::string> argv = {"/usr/bin/python3", fixture("make_bundle.py"), "--dir", dir.string(),
                                   "--version", spec.version, "--exe", spec.executable, "--seal-tool",
                                   sealTool(), "--identifier", spec.identifier, "--executable-name",
                                   spec.executableName, "--behaviour", spec.behaviour, "--exe-mode", spec.exeMode,
                                   "--zip-producer", spec.zipProducer};
  if (!spec.sealKey.empty()) argv.insert(argv.end(), {"--seal-key", spec.sealKey});
  if (!spec.zip.empty()) argv.insert(argv.end(), {"--zip", spec.zip});
  std::filesystem::create_directories(dir);
  const mb::test::ProcessResult made = runProcess(argv);
  if (made.status != 0) throw std::runtime_error("make_bundle.py failed: " + made.err);
  return dir / "Marrowby.app";
}

}  // namespace mb::updater::test
