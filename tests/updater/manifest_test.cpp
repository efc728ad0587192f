// The signed release manifest: cross-signed with python3-cryptography, then
// every refusal in check order, then the eligibility rules.
#include <gtest/gtest.h>

#include "base/core/json_util.h"
#include "tests/support/error_of.h"
#include "tests/updater/fixture.h"
#include "updater/crypto.h"
#include "updater/update_manifest.h"

namespace mb::updater {
namespace {

using mb::test::errorOf;

// The helpers split a manifest into its steps: build a payload, sign its serialised text, wrap
// both in an envelope, and verify that against the suite's anchor. They are static, so the
// captureless lambdas in the tests can call them, but they read pki_ and so work only once
// SetUpTestSuite has run.
class ManifestTest : public test::PkiSuite {
 protected:

  // The parse result is dereferenced unchecked, so name must be the stem of a private key file in
  // the Pki folder, such as "release" for release.pem.
  static std::string key(const std::string& name) {
    return *ed25519PrivateKeyFromPem(test::readFile(pki_->file(name + ".pem")));
  }
  // Passes every check as it stands, so a test that changes one field knows which field caused the
  // error. It has no minimumSystemVersion; the cases about that field add it.
  static Json validPayload() {
    return Json{{"product", "marrowby-linux"},
                {"version", "2.1.0"},
                {"tag", "v2.1.0"},
                {"channel", "stable"},
                {"notes", "Fixes."},
                {"files", {{"x64", {{"name", "Marrowby-2.1.0-x64.zip"}, {"size", 1234}, {"sha256", std::string(64, 'a')}}}}}};
  }
  // The payload travels as a JSON string, not as a nested object, because the signature covers its
  // exact bytes. Parsing and dumping it again could change blanks or key order and break the
  // signature.
  static std::string envelope(const std::string& payload, const std::string& signer = "release") {
    return Json{{"format", 1}, {"payload", payload}, {"signature", encodeBase64(ed25519Sign(key(signer), payload))}}
        .dump();
  }
  // Signs whatever payload it gets with the key that matches the anchor, so the signature check
  // passes and the error comes from the payload checks. An accepted payload gives "".
  static std::string errorFor(const Json& payload) {
    return errorOf([&] { (void)UpdateManifest::verified(envelope(payload.dump()), pki_->anchor()); });
  }

};

TEST_F(ManifestTest, AcceptsAManifestSignedByAnIndependentSigner) {
  test::TempDir dir;
  // Key order and blanks of our own choosing: the bytes signed are the bytes read.
  const std::string payload =
      "{ \"version\": \"v2.1.0\", \"product\": \"marrowby-linux\", \"tag\": \"v2.1.0\", \"files\": {\"universal\": "
      "{\"sha256\": \"" + std::string(64, '0') + "\", \"size\": 2147483648, \"name\": \"M.zip\"}}, \"channel\": \"beta\" }";
  mb::test::writeFile(dir / "payload", payload);
  // Signing in a separate Python process keeps this test independent of ed25519Sign and
  // encodeBase64, which envelope() relies on; a mistake shared by our signing and verifying code
  // would show here.
  ASSERT_EQ(test::runProcess({"/usr/bin/python3", test::fixture("manifest_tool.py"), "sign",
                              pki_->file("release.pem").string(), (dir / "payload").string(), (dir / "m.json").string()})
                .status,
            0);
  const UpdateManifest m = UpdateManifest::verified(test::readFile(dir / "m.json"), pki_->anchor());
  // The payload says "v2.1.0"; the leading v is dropped when the version is read.
  EXPECT_EQ(m.version, "2.1.0");
  EXPECT_EQ(m.channel, "beta");
  // The payload names no minimum, so this is the default.
  EXPECT_EQ(m.minimumSystemVersion, "2.36");
  // Only a "universal" entry is listed, and it answers a request for x64.
  ASSERT_NE(m.file("x64"), nullptr);
  // 2147483648 is 2^31, the largest size accepted and one more than a signed 32-bit integer holds.
  EXPECT_EQ(m.file("x64")->size, 2147483648);
  EXPECT_EQ(m.file("x64")->name, "M.zip");
  // The same bytes fail under the other anchor, so acceptance above depended on the key and not
  // just on a well-formed envelope.
  EXPECT_EQ(errorOf([&] { (void)UpdateManifest::verified(test::readFile(dir / "m.json"), pki_->otherAnchor()); }),
            "The update manifest signature is invalid.");
}

TEST_F(ManifestTest, RefusesEnvelopesThatAreNotSignedExactly) {
  const std::string payload = validPayload().dump();
  const std::string signature = encodeBase64(ed25519Sign(key("release"), payload));
  std::string flipped = *decodeBase64(signature);
  // Changes one bit and keeps the length at 64 bytes, so this signature can only fail in the
  // cryptographic check. The short signature case below drops a byte, leaving 63.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x04);
  const std::string bad = "The update manifest signature is invalid.";
  struct Case {
    std::string name, envelope, error;
  };
  // Keep the valid envelope first: the checks after the loop reuse cases[0]. Format is compared as
  // a number, so 1.0 passes while "1" and true do not. The re-serialised case holds the same data
  // with other blanks. In the too large case the padding lies outside the payload, so the
  // signature still matches and only the size is at fault.
  const Case cases[] = {
      {"as signed", Json{{"format", 1}, {"payload", payload}, {"signature", signature}}.dump(), ""},
      {"format 1.0", Json{{"format", 1.0}, {"payload", payload}, {"signature", signature}}.dump(), ""},
      {"re-serialised", Json{{"format", 1}, {"payload", validPayload().dump(1)}, {"signature", signature}}.dump(), bad},
      {"a bit flipped", Json{{"format", 1}, {"payload", payload}, {"signature", encodeBase64(flipped)}}.dump(), bad},
      {"another key", envelope(payload, "other-release"), bad},
      {"format text", Json{{"format", "1"}, {"payload", payload}, {"signature", signature}}.dump(), bad},
      {"format 2", Json{{"format", 2}, {"payload", payload}, {"signature", signature}}.dump(), bad},
      {"format true", Json{{"format", true}, {"payload", payload}, {"signature", signature}}.dump(), bad},
      {"no format", Json{{"payload", payload}, {"signature", signature}}.dump(), bad},
      {"payload object", Json{{"format", 1}, {"payload", validPayload()}, {"signature", signature}}.dump(), bad},
      {"short signature", Json{{"format", 1}, {"payload", payload}, {"signature", encodeBase64(flipped.substr(1))}}.dump(), bad},
      {"signature with a line break",
       Json{{"format", 1}, {"payload", payload}, {"signature", signature.substr(0, 40) + "\n" + signature.substr(40)}}.dump(), bad},
      {"array", "[]", "The response is too large or has an unexpected format."},
      {"too large", Json{{"format", 1}, {"payload", payload}, {"signature", signature}, {"pad", std::string(65536, ' ')}}.dump(),
       "The response is too large or has an unexpected format."},
      {"not JSON", "{\"format\":", "The data couldn't be read because it isn't in the correct format."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { (void)UpdateManifest::verified(c.envelope, pki_->anchor()); }), c.error) << c.name;
  }
  // The envelope is the valid one, so the message must come from the anchor: empty, cut by four
  // characters, or not base64 at all. An unusable anchor is reported apart from a bad signature.
  for (const std::string& anchor : {std::string(), pki_->anchor().substr(4), std::string("not base64")}) {
    EXPECT_EQ(errorOf([&] { (void)UpdateManifest::verified(cases[0].envelope, anchor); }), "Missing update trust key.");
  }
  // The verifier's own failure passes through unchanged.
  EXPECT_EQ(errorOf([&] {
              (void)UpdateManifest::parse(cases[0].envelope, [](std::string_view, std::string_view) -> bool {
                throw AppError("Verifier broke.");
              });
            }),
            "Verifier broke.");
}

TEST_F(ManifestTest, ChecksEachPayloadFieldInOrder) {
  // Each helper starts from a fresh valid payload, so changes never add up between cases. This one
  // also adds a key that is not there yet, as for minimumSystemVersion.
  auto with = [](const std::string& key, const Json& value) {
    Json p = validPayload();
    p[key] = value;
    return p;
  };
  auto withFile = [](const std::string& key, const Json& value) {
    Json p = validPayload();
    p["files"]["x64"][key] = value;
    return p;
  };
  auto without = [](const std::string& key) {
    Json p = validPayload();
    p.erase(key);
    return p;
  };
  const std::string fields = "Invalid update manifest fields.";
  const std::string x64 = "Invalid update file for x64.";
  const std::string minimum = "Invalid minimum Linux version.";
  struct Case {
    std::string name;
    Json payload;
    std::string error;
  };
  // Limits are tested from both sides: a tag of 64 characters passes and 65 fails, a size of 2^31
  // passes and 2^31 + 1 fails. A whole float is a valid size, 1.5 is not. A minimum that is not
  // text is tolerated, but malformed text is refused. One bad known architecture refuses the
  // manifest even beside a good one, while an unknown one is not counted as a package.
  const std::vector<Case> cases = {
      {"valid", validPayload(), ""},
      {"macOS product", with("product", "marrowby-macos"), fields},
      {"no version", without("version"), fields},
      {"numeric version", with("version", 2), fields},
      {"tag with a blank", with("tag", "v2 1"), fields},
      {"tag of 64", with("tag", std::string(64, 't')), ""},
      {"tag of 65", with("tag", std::string(65, 't')), fields},
      {"tag starting with a hyphen", with("tag", "-v2"), fields},
      {"files a list", with("files", Json::array()), fields},
      {"bad version", with("version", "2.1"), "Invalid version: 2.1"},
      {"bad prerelease", with("version", "2.1.0-01"), "Invalid prerelease number."},
      {"minimum 2", with("minimumSystemVersion", "2"), ""},
      {"minimum 2.36.1", with("minimumSystemVersion", "2.36.1"), ""},
      {"minimum not text", with("minimumSystemVersion", 3), ""},
      {"minimum of four", with("minimumSystemVersion", "2.36.1.2"), minimum},
      {"minimum ending in a dot", with("minimumSystemVersion", "2."), minimum},
      {"minimum with v", with("minimumSystemVersion", "v2.36"), minimum},
      {"minimum beyond int64", with("minimumSystemVersion", "9223372036854775808"), minimum},
      {"size 2^31", withFile("size", 2147483648LL), ""},
      {"size 2^31 as a float", withFile("size", 2147483648.0), ""},
      {"size 0", withFile("size", 0), x64},
      {"size 2^31 + 1", withFile("size", 2147483649LL), x64},
      {"size 1.5", withFile("size", 1.5), x64},
      {"size true", withFile("size", true), x64},
      {"size text", withFile("size", "5"), x64},
      {"size 1e300", withFile("size", 1e300), x64},
      {"size negative", withFile("size", -5), x64},
      {"digest upper case", withFile("sha256", std::string(64, 'A')), x64},
      {"digest short", withFile("sha256", std::string(63, 'a')), x64},
      {"name without .zip", withFile("name", "Marrowby.tar"), x64},
      {"name with a slash", withFile("name", "a/b.zip"), x64},
      {"entry not an object", with("files", Json{{"x64", "Marrowby.zip"}}), x64},
      {"bad arm64 beside a good x64",
       with("files", Json{{"arm64", {{"name", "a.zip"}}}, {"x64", validPayload()["files"]["x64"]}}),
       "Invalid update file for arm64."},
      {"unknown architecture only", with("files", Json{{"riscv", validPayload()["files"]["x64"]}}),
       "The update has no compatible package."},
  };
  for (const Case& c : cases) EXPECT_EQ(errorFor(c.payload), c.error) << c.name;
}

TEST_F(ManifestTest, KeepsChannelNotesAndArchitecturesAsRead) {
  auto read = [](const Json& payload) { return UpdateManifest::verified(envelope(payload.dump()), pki_->anchor()); };
  Json p = validPayload();
  p["channel"] = "Beta";
  // Only the exact word "beta" selects that channel; other spellings, like a missing field, fall
  // back to stable instead of being refused.
  EXPECT_EQ(read(p).channel, "stable");
  p.erase("channel");
  EXPECT_EQ(read(p).channel, "stable");
  p["channel"] = "beta";
  EXPECT_EQ(read(p).channel, "beta");

  // 2500 user-perceived characters of two code points each.
  std::string notes;
  // Each character is an e plus a combining accent: two code points, three bytes. The notes are
  // cut to 2000 characters, so 6000 of the 7500 bytes remain; counting code points would keep only
  // 3000 and counting bytes 2000.
  for (int i = 0; i < 2500; ++i) notes += "e\xcc\x81";
  p["notes"] = notes;
  EXPECT_EQ(read(p).notes, notes.substr(0, 2000 * 3));
  // Notes of the wrong type become empty and do not refuse the manifest.
  p["notes"] = 5;
  EXPECT_EQ(read(p).notes, "");

  p["files"] = Json{{"universal", validPayload()["files"]["x64"]}};
  EXPECT_EQ(read(p).file("x64")->name, "Marrowby-2.1.0-x64.zip");
  p["files"] = validPayload()["files"];
  // With neither an arm64 nor a universal entry the lookup gives null, so callers must check
  // before using it.
  EXPECT_EQ(read(p).file("arm64"), nullptr);
  p["version"] = "v2.1.0";
  EXPECT_EQ(read(p).version, "2.1.0");
}

TEST(ManifestEligibility, FollowsVersionSystemChannelAndFailedRules) {
  // Fills the fields directly, without parsing or signing, so even a version the parser would
  // refuse can reach eligible().
  auto manifest = [](std::string version, std::string channel, std::string minimum = "2.36") {
    UpdateManifest m;
    m.version = std::move(version);
    m.channel = std::move(channel);
    m.minimumSystemVersion = std::move(minimum);
    return m;
  };
  struct Case {
    std::string name;
    UpdateManifest m;
    std::string current;
    bool beta;
    std::vector<std::string> failed;
    std::string os;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"newer stable", manifest("1.3.0", "stable"), "1.2.3", false, {}, "2.36", true},
      {"equal", manifest("1.2.3", "stable"), "1.2.3", false, {}, "2.36", false},
      {"equivalent", manifest("1.2.3.0", "stable"), "1.2.3", true, {}, "2.36", false},
      {"older", manifest("1.2.2", "stable"), "1.2.3", true, {}, "2.36", false},
      {"prerelease on stable", manifest("1.2.4-beta.1", "beta"), "1.2.3", false, {}, "2.36", false},
      {"prerelease on beta", manifest("1.2.4-beta.1", "beta"), "1.2.3", true, {}, "2.36", true},
      {"beta channel release on stable", manifest("1.2.4", "beta"), "1.2.3", false, {}, "2.36", false},
      {"listed as failed", manifest("1.3.0", "stable"), "1.2.3", false, {"1.3.0"}, "2.36", false},
      {"listed with a v", manifest("1.3.0", "stable"), "1.2.3", false, {"v1.3.0"}, "2.36", true},
      {"system meets 2.36.0", manifest("1.3.0", "stable", "2.36.0"), "1.2.3", false, {}, "2.36", true},
      {"older system", manifest("1.3.0", "stable", "2.37"), "1.2.3", false, {}, "2.36", false},
      {"newer major system", manifest("1.3.0", "stable", "2.40"), "1.2.3", false, {}, "3.1", true},
      {"a word in the system version is skipped", manifest("1.3.0", "stable", "2.36"), "1.2.3", false, {}, "2.x.36", true},
      {"older system with a word", manifest("1.3.0", "stable", "2.36"), "1.2.3", false, {}, "2.x.35", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.eligible(c.current, c.beta, c.failed, c.os), c.eligible) << c.name;
  // A malformed version on either side throws instead of answering false, so callers must expect
  // an error as well as a plain no.
  EXPECT_EQ(errorOf([&] { (void)manifest("1.3.0", "stable").eligible("2.0", false, {}, "2.36"); }),
            "Invalid version: 2.0");
  EXPECT_EQ(errorOf([&] { (void)manifest("1.3", "stable").eligible("2.0.0", false, {}, "2.36"); }),
            "Invalid version: 1.3");
}

}  // namespace
}  // namespace mb::updater
