// The manifest publisher: what it signs is checked by python3-cryptography,
// openssl and the updater's own reader; every refusal writes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/core/json_util.h"
#include "tests/support/error_of.h"
#include "tests/updater/fixture.h"
#include "updater/crypto.h"
#include "updater/manifest_publisher.h"
#include "updater/update_manifest.h"

namespace mb::updater {
namespace {

using mb::test::errorOf;
namespace fs = std::filesystem;

class PublisherTest : public test::PkiSuite {
 protected:
  static void TearDownTestSuite() {
    PkiSuite::TearDownTestSuite();
    ::unsetenv(kReleaseKeyVariable);
  }
  void SetUp() override {
    useKey(test::readFile(pki_->file("release.pem")));
    mb::test::writeFile(dir_ / "Marrowby-2.0.0-x64.zip", std::string(3 * 1048576 + 7, 'z'));
    mb::test::writeFile(dir_ / "arm.zip", "arm package");
    mb::test::writeFile(dir_ / "empty.zip", "");
  }
  static void useKey(const std::string& pem) { ::setenv(kReleaseKeyVariable, pem.c_str(), 1); }
  std::string publish(std::vector<std::string> args, const std::string& anchor = "") {
    return errorOf([&] { line_ = publishManifest(args, anchor.empty() ? pki_->anchor() : anchor); });
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  test::TempDir dir_;
  std::string line_;
};

TEST_F(PublisherTest, SignsWhatIndependentVerifiersAndTheReaderAccept) {
  ASSERT_EQ(publish({"--file", "x64=" + file("Marrowby-2.0.0-x64.zip"), "--version", "2.0.0-beta.1", "--out",
                     file("m.json"), "--file", "arm64=" + file("arm.zip"), "--channel", "stable", "--notes",
                     "Fixes / more"}),
            "");
  EXPECT_EQ(line_, "Signed update manifest for Marrowby 2.0.0-beta.1.");

  const mb::test::ProcessResult python = test::runProcess({"/usr/bin/python3", test::fixture("manifest_tool.py"),
                                                           "verify", pki_->file("release.anchor").string(), file("m.json")});
  ASSERT_EQ(python.status, 0) << python.err;
  const Json envelope = parseJson(test::readFile(dir_ / "m.json"));
  mb::test::writeFile(dir_ / "payload", envelope["payload"].get<std::string>());
  mb::test::writeFile(dir_ / "sig", *decodeBase64(envelope["signature"].get<std::string>()));
  EXPECT_EQ(test::runProcess({"/usr/bin/openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                              pki_->file("release.spki").string(), "-keyform", "DER", "-in", file("payload"),
                              "-sigfile", file("sig")})
                .status,
            0);

  // The payload: exactly eight keys, compact with sorted keys and bare slashes.
  const std::string payloadText = envelope["payload"].get<std::string>();
  const Json payload = parseJson(payloadText);
  EXPECT_EQ(payloadText, payload.dump());
  EXPECT_NE(payloadText.find("Fixes / more"), std::string::npos);
  EXPECT_EQ(payload.size(), 8u);
  EXPECT_EQ(payload["product"], "marrowby-linux");
  EXPECT_EQ(payload["tag"], "v2.0.0-beta.1");
  EXPECT_EQ(payload["channel"], "beta");
  EXPECT_EQ(payload["minimumSystemVersion"], "2.36");
  EXPECT_TRUE(payload["releasedAt"].get<std::string>().ends_with("Z"));
  const std::string sums = test::runProcess({"/usr/bin/sha256sum", file("Marrowby-2.0.0-x64.zip")}).out;
  EXPECT_EQ(payload["files"]["x64"]["sha256"], sums.substr(0, 64));
  EXPECT_EQ(payload["files"]["x64"]["size"],
            std::stoll(test::runProcess({"/usr/bin/stat", "-c", "%s", file("Marrowby-2.0.0-x64.zip")}).out));
  EXPECT_EQ(payload["files"]["x64"]["name"], "Marrowby-2.0.0-x64.zip");

  const UpdateManifest read = UpdateManifest::verified(test::readFile(dir_ / "m.json"), pki_->anchor());
  EXPECT_EQ(read.version, "2.0.0-beta.1");
  EXPECT_EQ(read.files.size(), 2u);
}

TEST_F(PublisherTest, KeepsTheVersionTextAndTagAsGiven) {
  ASSERT_EQ(publish({"--version", "v1.2.3", "--out", file("m.json"), "--file", "universal=" + file("arm.zip")}), "");
  EXPECT_EQ(line_, "Signed update manifest for Marrowby v1.2.3.");
  const Json payload = parseJson(parseJson(test::readFile(dir_ / "m.json"))["payload"].get<std::string>());
  EXPECT_EQ(payload["version"], "v1.2.3");
  EXPECT_EQ(payload["tag"], "vv1.2.3");
  EXPECT_EQ(payload["channel"], "stable");
  // A second "=" belongs to the path.
  fs::create_directory(dir_ / "a=b");
  mb::test::writeFile(dir_ / "a=b" / "p.zip", "x");
  ASSERT_EQ(publish({"--version", "1.0.0", "--tag", "r1", "--out", file("n.json"), "--file", "x64=" + file("a=b/p.zip")}), "");
  EXPECT_EQ(parseJson(parseJson(test::readFile(dir_ / "n.json"))["payload"].get<std::string>())["files"]["x64"]["name"], "p.zip");
}

TEST_F(PublisherTest, RefusesInOrderAndWritesNothing) {
  const std::string out = file("m.json");
  const std::string x64 = "x64=" + file("arm.zip");
  const std::string required = "Publisher requires --version, --out and --file arch=path.";
  const std::string badFile = "Invalid release file argument.";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, required},
      {"a word without its value", {"--version"}, "Missing publisher argument."},
      {"no file", {"--version", "1.0.0", "--out", out}, required},
      {"no out", {"--version", "1.0.0", "--file", x64}, required},
      {"nothing after =", {"--file", "x64="}, badFile},
      {"nothing before =", {"--file", "=" + file("arm.zip")}, badFile},
      {"no =", {"--file", "x64"}, badFile},
      {"unknown architecture", {"--file", "riscv=" + file("arm.zip")}, badFile},
      {"an architecture twice", {"--file", x64, "--file", x64}, badFile},
      {"a missing package", {"--file", "x64=" + file("none.zip")}, "No such file or directory."},
      {"bad version", {"--version", "1.0", "--out", out, "--file", x64}, "Invalid version: 1.0"},
      {"a tag with a blank", {"--version", "1.0.0", "--tag", "v 1", "--out", out, "--file", x64},
       "Invalid update manifest fields."},
      {"an empty package", {"--version", "1.0.0", "--out", out, "--file", "x64=" + file("empty.zip")},
       "Invalid update file for x64."},
      {"notes that are not UTF-8", {"--version", "1.0.0", "--out", out, "--file", x64, "--notes", "\xff"},
       "Invalid JSON data."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publish(c.args), c.error) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  const std::vector<std::string> good = {"--version", "1.0.0", "--out", out, "--file", x64};
  EXPECT_EQ(publish(good, pki_->otherAnchor()), "The release key does not match installed applications.");
  EXPECT_EQ(publish(good, "%%%"), "The release key does not match installed applications.");
  useKey(test::readFile(pki_->file("other-release.pem")));
  EXPECT_EQ(publish(good), "The release key does not match installed applications.");
  ::unsetenv(kReleaseKeyVariable);
  EXPECT_EQ(publish(good), "MARROWBY_UPDATE_ED25519_KEY is missing.");
  useKey("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(publish(good), "MARROWBY_UPDATE_ED25519_KEY is missing.");
  ASSERT_EQ(test::runProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                              "-out", file("rsa.pem")})
                .status,
            0);
  useKey(test::readFile(dir_ / "rsa.pem"));
  EXPECT_EQ(publish(good), "Expected an Ed25519 PKCS#8 private key.");
  EXPECT_FALSE(fs::exists(out));
  // A key file with CRLF line ends works.
  std::string crlf;
  for (char c : test::readFile(pki_->file("release.pem"))) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  useKey(crlf);
  EXPECT_EQ(publish(good), "");
}

}  // namespace
}  // namespace mb::updater
