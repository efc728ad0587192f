// Package and bundle checks: the code seal written by the release tool,
// cross-checked by independent Ed25519 verifiers, and a table of bundles
// that each break one rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/error_of.h"
#include "tests/updater/fixture.h"
#include "updater/app_verification.h"
#include "updater/code_seal.h"
#include "updater/crypto.h"
#include "updater/elf_arch.h"

namespace mb::updater {
namespace {

using mb::test::errorOf;
namespace fs = std::filesystem;

// The keys and their fingerprints come from the suite's shared `pki_`. In these tests key A is the
// accepted release key, and key B stands for a well-formed key that is not.
class BundleTest : public test::PkiSuite {
 protected:
  // Gives the path of a private key in PEM form, as the seal tool and the Python script take it.
  static std::string key(const std::string& name) { return pki_->file(name + ".pem").string(); }

};

// Rewrites the processor field of an ELF header in place. It follows the 16 identification bytes
// and the 2-byte file type, hence offset 18.
void setMachine(const fs::path& file, unsigned machine) {
  // Opening for both input and output keeps the rest of the file; output alone would empty it.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(18);
  // Low byte first, as in a little-endian ELF file: 183 becomes b7 00.
  const char bytes[2] = {static_cast<char>(machine & 0xff), static_cast<char>(machine >> 8)};
  f.write(bytes, 2);
}

// Each case starts from a bundle of its own and is compared with the full error text, so a bundle
// refused for some other reason fails the test too.
TEST_F(BundleTest, RefusesEveryBundleThatBreaksOneRule) {
  const std::string invalid = kSealInvalid;
  const std::string identity = "The update bundle identity or version is incorrect.";
  struct Case {
    std::string name;
    test::BundleSpec spec;
    // A change made here leaves the seal out of date, whereas a fault set in `spec` is sealed
    // along with the rest. The latter therefore gets past the seal and reaches the identity or
    // program check. Null means no change.
    std::function<void(const fs::path&)> change;  // applied after sealing
    std::string version;                          // checked against
    std::string error;                            // "<bundle>" stands for the bundle's path
    BundlePlace place = BundlePlace::anywhere;
  };
  // An empty key leaves the bundle unsealed.
  auto sealedWith = [](const std::string& sealKey) {
    test::BundleSpec spec;
    spec.version = "1.2.3";
    spec.sealKey = sealKey;
    return spec;
  };
  // This bundle has no fault of its own: its row asks for "v1.2.3" while the bundle says "1.2.3",
  // which shows that the versions are compared literally.
  test::BundleSpec plistVersion = sealedWith(key("seal-a"));
  test::BundleSpec lowerName = sealedWith(key("seal-a"));
  lowerName.executableName = "marrowby";
  test::BundleSpec otherId = sealedWith(key("seal-a"));
  otherId.identifier = "cn.org.fenmoor.other";
  test::BundleSpec notElf = sealedWith(key("seal-a"));
  // A Python script in place of the program, properly sealed, so that only the check of the
  // program file can refuse it.
  notElf.executable = test::fixture("make_bundle.py");
  const std::string resource = "Contents/Resources/index.html";
  // Key B's seal is intact but has the wrong fingerprint, so it earns a message different from
  // that of a broken seal. The rootOnly rows need the test to run as root: the accepted one
  // requires files owned by root, and another gives a file away with chown(). The folder with mode
  // 0777 appears twice, accepted anywhere and refused in a root-only place, so the place alone
  // decides.
  const std::vector<Case> cases = {
      {"sealed with key A", sealedWith(key("seal-a")), nullptr, "1.2.3", ""},
      {"sealed with key B", sealedWith(key("seal-b")), nullptr, "1.2.3", kSealNotRelease},
      {"unsealed", sealedWith(""), nullptr, "1.2.3", invalid},
      {"a resource byte changed", sealedWith(key("seal-a")),
       [&](const fs::path& b) { std::ofstream(b / resource, std::ios::app) << " "; }, "1.2.3", invalid},
      {"an unsealed file added", sealedWith(key("seal-a")),
       [](const fs::path& b) { std::ofstream(b / "Contents/Resources/extra.js") << "x"; }, "1.2.3", invalid},
      {"a file in the seal folder added", sealedWith(key("seal-a")),
       [](const fs::path& b) { std::ofstream(b / "Contents/_CodeSignature/more") << "x"; }, "1.2.3", invalid},
      {"a sealed file removed", sealedWith(key("seal-a")), [&](const fs::path& b) { fs::remove(b / resource); },
       "1.2.3", invalid},
      {"the executable bit flipped", sealedWith(key("seal-a")),
       [&](const fs::path& b) { fs::permissions(b / resource, fs::perms::owner_exec, fs::perm_options::add); },
       "1.2.3", invalid},
      {"a set-id bit", sealedWith(key("seal-a")),
       [](const fs::path& b) { ::chmod((b / "Contents/MacOS/Marrowby").c_str(), 04755); }, "1.2.3", invalid},
      {"a symbolic link inside", sealedWith(key("seal-a")),
       [](const fs::path& b) { fs::create_symlink("index.html", b / "Contents/Resources/link.html"); }, "1.2.3",
       invalid},
      {"a link in place of a sealed file", sealedWith(key("seal-a")),
       [&](const fs::path& b) {
         // The link resolves to Contents/index.html, which holds the very bytes that were sealed,
         // so comparing contents through the old path would show no difference.
         fs::rename(b / resource, b / "Contents/index.html");
         fs::create_symlink("../index.html", b / resource);
       },
       "1.2.3", invalid},
      {"a seal that is not ours", sealedWith(key("seal-a")),
       [](const fs::path& b) { std::ofstream(b / "Contents/_CodeSignature/CodeSignature") << "x"; }, "1.2.3",
       invalid},
      {"version with a v", plistVersion, nullptr, "v1.2.3", identity},
      {"executable named in lower case", lowerName, nullptr, "1.2.3", identity},
      {"another identifier", otherId, nullptr, "1.2.3", identity},
      {"not a program", notElf, nullptr, "1.2.3", "The update executable is not a valid program file."},
      // In a folder only root may change, nobody else may change the bundle.
      {"root's alone in a root-only folder", sealedWith(key("seal-a")), nullptr, "1.2.3", "", BundlePlace::rootOnly},
      {"a folder others can write, elsewhere", sealedWith(key("seal-a")),
       [](const fs::path& b) { ::chmod((b / "Contents/Resources").c_str(), 0777); }, "1.2.3", ""},
      {"a folder others can write", sealedWith(key("seal-a")),
       [](const fs::path& b) { ::chmod((b / "Contents/Resources").c_str(), 0777); }, "1.2.3",
       "The copied update is writable by other users at <bundle>/Contents/Resources.", BundlePlace::rootOnly},
      {"the bundle folder writable by others", sealedWith(key("seal-a")),
       [](const fs::path& b) { ::chmod(b.c_str(), 0757); }, "1.2.3",
       "The copied update is writable by other users at <bundle>.", BundlePlace::rootOnly},
      {"a file its group can write", sealedWith(key("seal-a")),
       [&](const fs::path& b) { ::chmod((b / resource).c_str(), 0664); }, "1.2.3",
       "The copied update is writable by other users at <bundle>/" + resource + ".", BundlePlace::rootOnly},
      {"the seal writable by others", sealedWith(key("seal-a")),
       [](const fs::path& b) { ::chmod((b / kCodeResourcesPath).c_str(), 0646); }, "1.2.3",
       std::string("The copied update is writable by other users at <bundle>/") + kCodeResourcesPath + ".",
       BundlePlace::rootOnly},
      {"a file of another owner", sealedWith(key("seal-a")),
       [&](const fs::path& b) { ASSERT_EQ(::chown((b / resource).c_str(), 65534, 65534), 0); }, "1.2.3",
       "The copied update is not owned by root at <bundle>/" + resource + ".", BundlePlace::rootOnly},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path bundle = test::makeBundle(dir.path(), c.spec);
    // Whatever the umask let through, the bundle starts writable by its owner alone.
    if (c.place == BundlePlace::rootOnly) {
      // Without this, a permissive umask could make an earlier path the first one reported, and
      // the expected path in the message would not match.
      ASSERT_EQ(test::runProcess({"/bin/chmod", "-R", "go-w", bundle.string()}).status, 0);
    }
    if (c.change) c.change(bundle);
    std::string error = c.error;
    // The bundle's path is known only once it is made, so the marker is filled in here; 8 is the
    // length of "<bundle>". Rows without the marker keep their text.
    if (const std::size_t at = error.find("<bundle>"); at != std::string::npos) error.replace(at, 8, bundle.string());
    // The processor and the fingerprint are the same for all rows; only the bundle, the version
    // and the place vary.
    EXPECT_EQ(errorOf([&] { verifyApp(bundle, c.version, "x64", pki_->fingerprintA(), c.place); }), error) << c.name;
  }
}

TEST_F(BundleTest, ChecksTheProcessorInTheElfHeaderAsReadelfReadsIt) {
  test::TempDir dir;
  test::BundleSpec spec;
  spec.executable = (dir / "arm-program").string();
  fs::copy_file(test::stubApp(), spec.executable);
  // Done before the bundle is made, so the seal covers the altered header and stays valid.
  setMachine(spec.executable, 183);
  spec.sealKey = key("seal-a");
  const fs::path bundle = test::makeBundle(dir / "arm", spec);
  // The same bundle is refused for x64 and accepted for arm64, which rules out its seal, identity
  // or version as the cause of the refusal.
  EXPECT_EQ(errorOf([&] { verifyApp(bundle, "1.0.0", "x64", pki_->fingerprintA()); }),
            "The update does not support this computer's processor.");
  EXPECT_EQ(errorOf([&] { verifyApp(bundle, "1.0.0", "arm64", pki_->fingerprintA()); }), "");

  struct Case {
    unsigned machine;
    std::vector<std::string> ours;
    std::string readelf;
  };
  // Processor 40 is one that readelf knows but the updater does not: the result is an empty list
  // and not an error.
  for (const Case& c : std::vector<Case>{{62, {"x86_64"}, "Advanced Micro Devices X86-64"},
                                         {183, {"arm64"}, "AArch64"},
                                         {40, {}, "ARM"}}) {
    // Only the two processor bytes change from one round to the next, so the same program file
    // serves all three.
    setMachine(spec.executable, c.machine);
    EXPECT_EQ(elfArchitectures(spec.executable), c.ours) << c.machine;
    // The label is searched for with readelf's own column padding, so the name has to follow it
    // directly.
    EXPECT_NE(test::runProcess({"/usr/bin/readelf", "-h", spec.executable}).out.find("Machine:                           " + c.readelf),
              std::string::npos)
        << c.machine;
  }
}

TEST_F(BundleTest, SealsThatIndependentEd25519VerifiersAccept) {
  test::TempDir dir;
  test::BundleSpec spec;
  spec.sealKey = key("seal-a");
  const fs::path bundle = test::makeBundle(dir.path(), spec);
  const std::string signature = test::readFile(bundle / kCodeSignaturePath);
  // The file holds the raw 32-byte public key followed by the 64-byte Ed25519 signature. This size
  // must hold before the substr() calls below split it at 32.
  ASSERT_EQ(signature.size(), 96u);
  mb::test::writeFile(dir / "sig", signature.substr(32));
  // openssl checks the tool's signature over the exact CodeResources bytes.
  const mb::test::ProcessResult openssl = test::runProcess(
      {"/usr/bin/openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pki_->file("seal-a.spki").string(),
       "-keyform", "DER", "-in", (bundle / kCodeResourcesPath).string(), "-sigfile", (dir / "sig").string()});
  // Ed25519 signs the message itself and not a digest made beforehand, which is why openssl is
  // given -rawin and the whole CodeResources file.
  EXPECT_EQ(openssl.status, 0) << openssl.out << openssl.err;
  // The fingerprint is reached by two routes: from the key stored in the seal, and from the
  // private key through the release tool, whose output ends in a newline.
  EXPECT_EQ(sealKeyFingerprint(signature.substr(0, 32)), pki_->fingerprintA());
  EXPECT_EQ(test::runProcess({test::sealTool(), "fingerprint", key("seal-a")}).out, pki_->fingerprintA() + "\n");

  // A seal signed by python3-cryptography over CodeResources is accepted.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = s.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
      "r = open(sys.argv[2], 'rb').read()\n"
      "raw = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "open(sys.argv[3], 'wb').write(raw + k.sign(r))\n";
  // The arguments are the key, the file to sign and the output, in the order the script reads
  // them. The output replaces the tool's seal in the same bundle, so the final check judges
  // Python's signature.
  ASSERT_EQ(test::runProcess({"/usr/bin/python3", "-c", script, key("seal-a"), (bundle / kCodeResourcesPath).string(),
                              (bundle / kCodeSignaturePath).string()})
                .status,
            0);
  EXPECT_EQ(errorOf([&] { verifyApp(bundle, "1.0.0", "x64", pki_->fingerprintA()); }), "");
}

TEST(PackageCheck, ComparesSizeBeforeDigest) {
  test::TempDir dir;
  mb::test::writeFile(dir / "p.zip", "package bytes");
  mb::test::writeFile(dir / "empty", "");
  fs::create_symlink(dir / "p.zip", dir / "link.zip");
  // "package bytes" is 13 characters long, and the rows below vary this record one field at a
  // time.
  const UpdateFile good{"p.zip", 13, sha256Hex("package bytes")};
  struct Case {
    std::string name;
    fs::path path;
    UpdateFile file;
    std::string error;
  };
  // The rows declaring 14 and 12 bytes carry the right digest, so only the size can refuse them.
  // The upper-case digest shows that the comparison is case-sensitive. The link points to a file
  // with the right size and digest and is refused all the same, so it is not followed. Zero bytes
  // are acceptable when the record says so.
  const std::vector<Case> cases = {
      {"exact", dir / "p.zip", good, ""},
      {"one byte short", dir / "p.zip", {"p.zip", 14, good.sha256}, "Update package size mismatch."},
      {"one byte long", dir / "p.zip", {"p.zip", 12, good.sha256}, "Update package size mismatch."},
      {"upper-case digest", dir / "p.zip", {"p.zip", 13, test::runProcess({"/bin/sh", "-c", "printf %s '" + good.sha256 + "' | tr a-f A-F"}).out},
       "Update package SHA-256 mismatch."},
      {"other digest", dir / "p.zip", {"p.zip", 13, sha256Hex("other")}, "Update package SHA-256 mismatch."},
      {"empty file, empty digest", dir / "empty", {"e", 0, sha256Hex("")}, ""},
      {"a link", dir / "link.zip", good, "Update package size mismatch."},
      {"missing", dir / "none.zip", good, "No such file or directory."},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf([&] { verifyArchive(c.path, c.file); }), c.error) << c.name;
}

}  // namespace
}  // namespace mb::updater
