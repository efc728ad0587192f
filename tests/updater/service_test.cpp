// The updater service: its status, log and files on their own, then whole
// checks against the release server (nginx, mirrors, faults) ending in the
// hand-off to a recorded installer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <regex>

#include "base/core/internet_time.h"
#include "base/core/termination.h"
#include "base/core/unique_fd.h"
#include "base/state/legacy_importer.h"
#include "base/state/local_state.h"
#include "tests/support/error_of.h"
#include "tests/support/gui_support.h"
#include "tests/support/run_until.h"
#include "tests/updater/release_server.h"
#include "updater/manifest_publisher.h"
#include "updater/native_updater.h"
#include "updater/update_files.h"

namespace mb::updater {
namespace {

namespace fs = std::filesystem;
using mb::test::errorOf;
using namespace std::chrono_literals;

class NoImport : public LegacyImporter {
 public:
  LegacySnapshot read(const fs::path&) override { return {}; }
  LegacyImport transform(const std::map<std::string, std::string>&) override { return {}; }
};

class Recorder : public UpdaterEvents, public NetworkRelease, public TerminationRequests {
 public:
  void updateChanged(const UpdateStatus& status) override { statuses.push_back(status); }
  Task<void> releaseNetwork() override {
    ++releases;
    if (auto during = whileReleasing) during();
    if (releases == 1 && holdFirstRelease) co_await hold.wait();
  }
  void requestTermination() override { ++terminations; }

  // "state: message" of each change.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const UpdateStatus& s : statuses) out.push_back(std::string(stateName(s.state)) + ": " + s.message);
    return out;
  }
  bool ended() const {
    if (statuses.empty()) return false;
    const std::string state = stateName(statuses.back().state);
    return state == "up-to-date" || state == "error" || (state == "idle" && statuses.size() > 1) ||
           statuses.back().message == "Installing the verified update\u2026";
  }

  std::vector<UpdateStatus> statuses;
  bool holdFirstRelease = false;  // the first release waits at `hold`
  mb::test::Gate hold;
  int releases = 0;
  int terminations = 0;
  std::function<void()> whileReleasing;  // runs as each release begins, as the VPN disconnects
};

// A state folder, a store and an installed-looking app for one updater.
class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<LocalState>(state_ / "Marrowby", true, importer_, "1.0.0");
    fs::create_directories(state_ / "Applications" / "Marrowby.app" / "Contents" / "MacOS");
    mb::test::writeFile(state_ / "Applications" / "Marrowby.app" / "Contents" / "Info.plist", "<plist/>");
    ::setenv("MB_TEST_INSTALLER_LOG", (state_ / "installer.log").c_str(), 1);
  }
  void TearDown() override {
    updater_.reset();
    ::unsetenv("MB_TEST_INSTALLER_LOG");
  }

  fs::path updates() const { return state_ / "Marrowby" / "updates"; }
  virtual UpdaterConfig config() const {
    UpdaterConfig c;
    c.directory = updates();
    c.currentVersion = "1.0.0";
    c.executable = state_ / "Applications" / "Marrowby.app" / "Contents" / "MacOS" / "Marrowby";
    c.image = test::stubApp();
    return c;
  }
  NativeUpdater& make(const UpdaterConfig& c) {
    updater_ = std::make_unique<NativeUpdater>(*store_, c, events_, events_, events_);
    return *updater_;
  }
  NativeUpdater& make() { return make(config()); }
  void runCheck() {
    events_.statuses.clear();
    updater_->check();
    ASSERT_TRUE(mb::test::loopUntil([&] { return events_.ended(); }, 60s)) << ::testing::PrintToString(events_.lines());
  }
  std::string log() const { return test::readFile(updates() / "update.log"); }
  // The arguments the recorded installer was started with (after the pid
  // and version it records first).
  std::vector<std::string> installerArguments() const {
    std::istringstream words(test::readFile(state_ / "installer.log"));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out.size() < 2 ? out : std::vector<std::string>(out.begin() + 2, out.end());
  }

  test::TempDir state_;
  NoImport importer_;
  std::unique_ptr<LocalState> store_;
  Recorder events_;
  std::unique_ptr<NativeUpdater> updater_;
};

TEST_F(UpdaterFixture, StartsIdleOrWithTheLastInstallationsFailure) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string state, message;
    bool fileStays;
  };
  const std::vector<Case> cases = {
      {"no result", std::nullopt, "idle", "Ready to check for updates.", false},
      {"a message", "{\"message\":\"The update could not be installed: X\"}", "error",
       "The update could not be installed: X", false},
      {"an empty object", "{}", "idle", "Ready to check for updates.", true},
      {"a number", "{\"message\":5}", "idle", "Ready to check for updates.", true},
      {"not JSON", "{\"message\":", "idle", "Ready to check for updates.", true},
      {"too large", "{\"message\":\"" + std::string(16384, 'x') + "\"}", "idle", "Ready to check for updates.", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(updates());
    if (c.file) {
      fs::create_directories(updates());
      mb::test::writeFile(updates() / "install-result.json", *c.file);
    }
    const UpdateStatus status = make().status();
    EXPECT_EQ(stateName(status.state), c.state) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_FALSE(status.percent) << c.name;
    EXPECT_FALSE(status.details) << c.name;
    EXPECT_EQ(fs::exists(updates() / "install-result.json"), c.fileStays) << c.name;
  }
}

TEST_F(UpdaterFixture, LogsEachChangeAndStartsAfreshBeyondTheLimit) {
  NativeUpdater& updater = make();
  for (std::size_t size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    fs::create_directories(updates());
    mb::test::writeFile(updates() / "update.log", std::string(size, 'x'));
    updater.channelChanged();
    const std::string text = log();
    EXPECT_EQ(text.size() > size, size == kMaxLogBytes) << size;
  }
  EXPECT_EQ(mb::test::mode(updates() / "update.log"), 0600u);
  const std::string line = log();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) idle: Update channel "
                                                   "changed\\. Check for updates again\\.\n")))
      << line;
  EXPECT_EQ(test::runProcess({"/usr/bin/date", "-u", "-d", m[1].str(), "+%Y-%m-%dT%H:%M:%SZ"}).out, m[1].str() + "\n");
  // A status change after the first has all its fields.
  const UpdateStatus status = updater.status();
  ASSERT_TRUE(status.details);
  EXPECT_EQ(status.details->currentVersion, "1.0.0");
  EXPECT_EQ(status.details->channel, "stable");
  EXPECT_FALSE(status.details->version);
}

TEST_F(UpdaterFixture, MergesTheFailedVersionsOfBothFiles) {
  fs::create_directories(updates());
  struct Case {
    std::string failed, settings;
    std::vector<std::string> versions;
  };
  const std::vector<Case> cases = {
      {"[\"2.0.1\",\"2.0.1\"]", "{\"failedVersions\":[\"2.0.1\",\"2.0.2\"]}", {"2.0.1", "2.0.2"}},
      {"{\"2.0.1\":true}", "{\"failedVersions\":[\"2.0.2\"]}", {"2.0.2"}},
      {"[\"2.0.1\",3]", "{\"failedVersions\":\"2.0.2\"}", {}},
      {"[\"2.0.1\"]", "[\"2.0.2\"]", {"2.0.1"}},
  };
  for (const Case& c : cases) {
    mb::test::writeFile(updates() / "failed-versions.json", c.failed);
    mb::test::writeFile(updates() / "settings.json", c.settings);
    EXPECT_EQ(failedVersions(updates()), c.versions) << c.failed << " " << c.settings;
  }
  rememberFailedVersion(updates(), "3.0.0");
  rememberFailedVersion(updates(), "3.0.0");
  EXPECT_EQ(test::readFile(updates() / "failed-versions.json"), "[\"2.0.1\",\"3.0.0\"]");
}

TEST_F(UpdaterFixture, ReadsTheChannelExactly) {
  for (const auto& [channel, beta] : std::vector<std::pair<std::string, bool>>{{"beta", true}, {"Beta", false},
                                                                              {"stable", false}}) {
    store_->set("channel", Json(channel));
    NativeUpdater& updater = make();
    EXPECT_EQ(updater.beta(), beta) << channel;
    updater.channelChanged();
    EXPECT_EQ(updater.status().details->channel, beta ? "beta" : "stable") << channel;
  }
}

TEST_F(UpdaterFixture, InstallsNothingWhenNothingIsStaged) {
  NativeUpdater& updater = make();
  EXPECT_EQ(errorOf([&] { mb::test::runUntil(updater.install(true)); }), "No verified update is ready.");
  EXPECT_EQ(events_.releases, 0);
  EXPECT_FALSE(fs::exists(updates()));
}

// Releases published on the release server by the real publisher.
class UpdaterNetworkTest : public UpdaterFixture {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::ReleaseServer();
    ::setenv(kReleaseKeyVariable, test::readFile(server_->pki().file("release.pem")).c_str(), 1);
  }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override {
    UpdaterFixture::SetUp();
    server_->setFaults(Json::object());
    for (const char* tree : {"service", "mirror1", "mirror2"}) fs::remove_all(server_->root(tree));
  }

  UpdaterConfig config() const override {
    UpdaterConfig c = UpdaterFixture::config();
    c.release.trust = {server_->pki().anchor(), server_->pki().fingerprintA()};
    c.release.endpoints = {test::ReleaseServer::kService, test::ReleaseServer::kCodeHost, test::ReleaseServer::kMirror1,
                           test::ReleaseServer::kMirror2};
    c.download.caFile = server_->caFile();
    return c;
  }

  // Builds, seals, zips and signs a release and puts it on the service and
  // both mirrors; `latest` also makes it the latest release.
  struct Release {
    std::string version;
    std::string tag;
    bool latest = true;
    std::string key = "release";
  };
  void publish(const Release& r) {
    test::TempDir work;
    test::BundleSpec spec;
    spec.version = r.version;
    spec.sealKey = server_->pki().file("seal-a.pem").string();
    const std::string zip = "Marrowby-" + r.version + "-x64.zip";
    spec.zip = (work / zip).string();
    test::makeBundle(work / "bundle", spec);
    ::setenv(kReleaseKeyVariable, test::readFile(server_->pki().file(r.key + ".pem")).c_str(), 1);
    const std::string anchor = test::readFile(server_->pki().file(r.key + ".anchor"));
    publishManifest({"--version", r.version, "--tag", r.tag, "--out", (work / "m.json").string(), "--file",
                     "x64=" + spec.zip},
                    anchor);
    const std::string manifest = test::readFile(work / "m.json");
    const std::string package = test::readFile(spec.zip);
    const std::string mirrorPath = std::string("https:/codehost.invalid/owner/repo/releases/");
    server_->put("service", "download/" + r.tag + "/" + zip, package);
    server_->put("service", "download/" + r.tag + "/update-manifest.json", manifest);
    for (const char* mirror : {"mirror1", "mirror2"}) {
      server_->put(mirror, mirrorPath + "download/" + r.tag + "/" + zip, package);
      server_->put(mirror, mirrorPath + "download/" + r.tag + "/update-manifest.json", manifest);
      if (r.latest) server_->put(mirror, mirrorPath + "latest/download/update-manifest.json", manifest);
    }
    if (r.latest) server_->put("service", "api/latest", Json{{"tag_name", r.tag}}.dump());
  }
  std::string requests() const { return server_->accessLog(); }
  // The log without its time stamps.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(21));
    return out;
  }

  static test::ReleaseServer* server_;
};
test::ReleaseServer* UpdaterNetworkTest::server_ = nullptr;

TEST_F(UpdaterNetworkTest, StagesTheNewestReleaseAndHandsItToTheInstaller) {
  publish({"2.1.0", "v2.1.0"});
  fs::create_directories(updates() / "staging" / "2.1.0");
  mb::test::writeFile(updates() / "native-install-helper", "an old helper");
  mb::test::writeFile(updates() / "staging" / "2.1.0" / "launched.marker", "ready\n");
  NativeUpdater& updater = make();
  updater.check();
  updater.check();  // one check at a time
  EXPECT_EQ(updater.status().state, UpdateState::idle) << "check() only schedules";
  runCheck();

  const std::vector<std::string> lines = events_.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "checking: Checking for updates\u2026");
  EXPECT_EQ(lines[1], "downloading: Downloading Marrowby 2.1.0\u2026");
  EXPECT_EQ(events_.statuses[1].percent, 0.0);
  EXPECT_EQ(lines[lines.size() - 2], "installing: Installing Marrowby 2.1.0\u2026");
  EXPECT_EQ(events_.statuses[lines.size() - 2].percent, 100.0);
  EXPECT_EQ(lines.back(), "installing: Installing the verified update\u2026");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "checking: Checking for updates\u2026"), 1);
  EXPECT_EQ(events_.statuses.back().details->version, "2.1.0");
  EXPECT_EQ(events_.releases, 1);
  EXPECT_EQ(events_.terminations, 1);
  EXPECT_EQ(entries(), lines);

  ASSERT_TRUE(mb::test::loopUntil([&] { return test::readFile(state_ / "installer.log").ends_with("\n"); }, 10s));
  const fs::path staging = updates() / "staging" / "2.1.0";
  EXPECT_EQ(installerArguments(),
            (std::vector<std::string>{(updates() / "native-install-helper").string(),
                                      "--native-installer", std::to_string(::getpid()),
                                      (state_ / "Applications" / "Marrowby.app").string(),
                                      (staging / "unpacked" / "Marrowby.app").string(),
                                      (staging / "launched.marker").string(), "2.1.0", "restart"}));
  EXPECT_EQ(test::readFile(updates() / "native-install-helper"), test::readFile(test::stubApp()));
  EXPECT_EQ(mb::test::mode(updates() / "native-install-helper"), 0700u);
  EXPECT_FALSE(fs::exists(staging / "launched.marker"));
  EXPECT_TRUE(fs::exists(staging / "Marrowby-2.1.0-x64.zip"));
  const std::string served = requests();
  EXPECT_NE(served.find("127.0.0.1 GET /api/latest 200"), std::string::npos);
  EXPECT_NE(served.find("127.0.0.1 GET /download/v2.1.0/update-manifest.json?via=direct 200"), std::string::npos);
  EXPECT_NE(served.find("127.0.0.1 GET /download/v2.1.0/Marrowby-2.1.0-x64.zip?via=direct 200"), std::string::npos);
}

TEST_F(UpdaterNetworkTest, FallsBackToTheMirrorsInOrder) {
  publish({"2.1.0", "v2.1.0"});
  struct Case {
    std::string name;
    std::string service, mirror1, mirror2;
    std::string outcome;               // the last status line
    std::vector<std::string> failed;   // hosts whose manifest request failed, in order
  };
  const std::string installed = "installing: Installing the verified update\u2026";
  const std::vector<Case> cases = {
      {"service down", test::ReleaseServer::kNobody, test::ReleaseServer::kMirror1, test::ReleaseServer::kMirror2,
       installed, {"127.0.0.9"}},
      {"service and first mirror down", test::ReleaseServer::kNobody, "https://127.0.0.9:8443/",
       test::ReleaseServer::kMirror2, installed, {"127.0.0.9", "127.0.0.9"}},
      {"an untrusted service certificate", test::ReleaseServer::kUntrusted, test::ReleaseServer::kMirror1,
       test::ReleaseServer::kMirror2, installed, {"127.0.0.5"}},
      {"redirected to the service", test::ReleaseServer::kRedirects, test::ReleaseServer::kMirror1,
       test::ReleaseServer::kMirror2, installed, {}},
      {"redirected to http", std::string(test::ReleaseServer::kRedirects) + "/to-http", test::ReleaseServer::kMirror1,
       test::ReleaseServer::kMirror2, installed, {"127.0.0.7"}},
      {"everything down", test::ReleaseServer::kNobody, "https://127.0.0.9:8443/", "https://127.0.0.8:8443/",
       "error: Could not connect to the server.", {"127.0.0.9", "127.0.0.9", "127.0.0.8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    UpdaterConfig config = this->config();
    config.release.endpoints.service = c.service;
    config.release.endpoints.mirror1 = c.mirror1;
    config.release.endpoints.mirror2 = c.mirror2;
    make(config);
    runCheck();
    EXPECT_EQ(events_.lines().back(), c.outcome);
    std::vector<std::string> failed;
    for (const std::string& e : entries()) {
      if (e.starts_with("manifest request failed: ")) failed.push_back(e.substr(25));
    }
    EXPECT_EQ(failed, c.failed);
  }
}

TEST_F(UpdaterNetworkTest, TriesTheNextSourceWhenAPackageDoesNotMatch) {
  struct Case {
    std::string name;
    std::vector<fs::path> damaged;  // packages served with the same size and other bytes
    Json fault;                     // of the service's package, served by the fault peer; null for none
    std::string outcome;
    std::vector<std::string> failures;  // the failed attempts the log records, in order
    std::string nextRequest;  // the request that shows the next source was asked
  };
  const std::string installed = "installing: Installing the verified update\u2026";
  const std::string mirrored = "https:/codehost.invalid/owner/repo/releases/download/v2.1.0/Marrowby-2.1.0-x64.zip";
  const std::string nextMirror =
      "127.0.0.2 GET /https://codehost.invalid/owner/repo/releases/download/v2.1.0/Marrowby-2.1.0-x64.zip 200";
  const std::string mismatch = "package attempt failed: Update package SHA-256 mismatch.";
  const fs::path service = server_->root("service") / "download" / "v2.1.0" / "Marrowby-2.1.0-x64.zip";
  const std::vector<Case> cases = {
      {"the service's package differs", {service}, nullptr, installed, {mismatch}, nextMirror},
      {"every source's package differs",
       {service, server_->root("mirror1") / mirrored, server_->root("mirror2") / mirrored}, nullptr,
       "error: Could not download and verify the update. Check the update log.", {mismatch, mismatch, mismatch},
       "127.0.0.3 GET /https://codehost.invalid/owner/repo/releases/download/v2.1.0/Marrowby-2.1.0-x64.zip 200"},
      // The download's own sentences, as the update log keeps them.
      {"the service's package is one byte longer", {}, {{"fault", "long"}}, installed,
       {"package attempt failed: Update download size does not match the signed manifest."}, nextMirror},
      {"the service refuses the package", {}, {{"fault", "status"}, {"code", 503}}, installed,
       {"package attempt failed: Update download failed."}, nextMirror},
      {"the service's package ends early", {}, {{"fault", "unsized"}, {"extra", -1000}}, installed,
       {"package attempt failed: Update download did not finish."}, nextMirror},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    publish({"2.1.0", "v2.1.0"});
    for (const fs::path& package : c.damaged) {
      std::string bytes = test::readFile(package);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
      mb::test::writeFile(package, bytes);
    }
    UpdaterConfig config = this->config();
    server_->setFaults(Json::object());
    if (!c.fault.is_null()) {
      server_->setFaults(Json{{"/download/v2.1.0/Marrowby-2.1.0-x64.zip", c.fault}});
      config.release.endpoints.service = test::ReleaseServer::kFaults;
    }
    const std::size_t before = requests().size();
    events_.releases = 0;
    make(config);
    runCheck();
    EXPECT_EQ(events_.lines().back(), c.outcome);
    std::vector<std::string> failures;
    for (const std::string& e : entries()) {
      if (e.starts_with("package attempt failed: ")) failures.push_back(e);
    }
    EXPECT_EQ(failures, c.failures);
    EXPECT_NE(requests().substr(before).find(c.nextRequest), std::string::npos);
    // A package that failed its check is not kept.
    const bool delivered = c.outcome == installed;
    EXPECT_EQ(fs::exists(updates() / "staging" / "2.1.0" / "Marrowby-2.1.0-x64.zip"), delivered);
    EXPECT_EQ(events_.releases, delivered ? 1 : 0);
  }
}

TEST_F(UpdaterNetworkTest, RefusesManifestsAndReleasesThatAreNotForThisApp) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"signed by another key", [&] { publish({"2.1.0", "v2.1.0", true, "other-release"}); },
       "error: The update manifest signature is invalid."},
      {"not newer", [&] { publish({"1.0.0", "v1.0.0"}); }, "up-to-date: Marrowby is up to date."},
      {"a beta on the stable channel", [&] { publish({"2.0.0-beta.1", "v2.0.0-beta.1"}); },
       "up-to-date: Marrowby is up to date."},
      {"a version that failed before",
       [&] {
         publish({"2.1.0", "v2.1.0"});
         rememberFailedVersion(updates(), "2.1.0");
       },
       "up-to-date: Marrowby is up to date."},
      {"a tag of 65 characters on the service",
       [&] {
         publish({"2.1.0", "v2.1.0"});
         server_->put("service", "api/latest", Json{{"tag_name", std::string(65, 't')}}.dump());
       },
       "installing: Installing the verified update\u2026"},
      {"a numeric tag_name beside a text tag",
       [&] {
         publish({"2.1.0", "v2.1.0"});
         server_->put("service", "api/latest", Json{{"tag_name", 7}, {"tag", "v2.1.0"}}.dump());
         fs::remove_all(server_->root("mirror1"));
         fs::remove_all(server_->root("mirror2"));
       },
       "installing: Installing the verified update\u2026"},
      {"a release name cut inside a character beside the tag",
       [&] {
         publish({"2.1.0", "v2.1.0"});
         server_->put("service", "api/latest", R"({"name":"Spring \ud83c","tag_name":"v2.1.0"})");
         fs::remove_all(server_->root("mirror1"));
         fs::remove_all(server_->root("mirror2"));
       },
       "installing: Installing the verified update\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    for (const char* tree : {"service", "mirror1", "mirror2"}) fs::remove_all(server_->root(tree));
    c.prepare();
    make();
    runCheck();
    EXPECT_EQ(events_.lines().back(), c.outcome);
    const std::vector<std::string> log = entries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("manifest"); }), 0)
        << "a refused tag or manifest is no request failure";
  }
}

TEST_F(UpdaterNetworkTest, ChoosesBetweenStableAndBetaByChannel) {
  struct Case {
    std::string name;
    std::string channel;
    std::vector<Release> releases;
    std::string chosen;  // "" for none
    std::string packagePath;
  };
  const std::vector<Case> cases = {
      {"beta newer on beta", "beta", {{"2.1.0", "v2.1.0"}, {"2.2.0-beta.1", "channel-beta", false}}, "2.2.0-beta.1",
       "/download/channel-beta/"},
      {"beta newer on stable", "stable", {{"2.1.0", "v2.1.0"}, {"2.2.0-beta.1", "channel-beta", false}}, "2.1.0",
       "/download/v2.1.0/"},
      {"equal versions", "beta", {{"2.1.0", "v2.1.0"}, {"2.1.0", "channel-beta", false}}, "2.1.0",
       "/download/v2.1.0/"},
      {"no beta manifest", "beta", {{"2.1.0", "v2.1.0"}}, "2.1.0", "/download/v2.1.0/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    for (const char* tree : {"service", "mirror1", "mirror2"}) fs::remove_all(server_->root(tree));
    for (const Release& r : c.releases) publish(r);
    store_->set("channel", Json(c.channel));
    const std::size_t before = requests().size();
    make();
    runCheck();
    EXPECT_EQ(events_.lines().back(), "installing: Installing the verified update\u2026");
    EXPECT_EQ(events_.statuses.back().details->version, c.chosen);
    EXPECT_EQ(events_.statuses.back().details->channel, c.channel);
    const std::string served = requests().substr(before);
    EXPECT_NE(served.find("GET " + c.packagePath + "Marrowby-" + c.chosen + "-x64.zip?via=direct 200"),
              std::string::npos)
        << served;
  }
}

// A loopback listener that takes connections and never answers them; they
// are reset when it closes.
UniqueFd silentListener(std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), size) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "listener");
  }
  address = "https://127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  return fd;
}

// Wherever the check waits, a channel change ends it at idle with nothing
// staged and nothing installed: while it asks for the latest release (it
// stops before choosing one), while the package downloads, and while its
// hand-off waits for the network, where a hand-off the page asks for
// meanwhile is refused too.
TEST_F(UpdaterNetworkTest, EndsAtIdleWhenTheChannelChangesDuringTheCheck) {
  publish({"2.1.0", "v2.1.0"});
  std::string silentService;
  UniqueFd silent;
  struct Case {
    std::string name;
    std::function<void(UpdaterConfig&)> arrange;  // makes the check wait at its place
    std::function<bool()> waiting;                // true once it waits there
    std::function<void(NativeUpdater&)> change;   // changes the channel there and lets the check go on
    bool chosen;    // the release was chosen: its staging folder exists
    bool unpacked;  // and its package unpacked
    int releases;   // times the network was released
  };
  const std::vector<Case> cases = {
      {"while the latest release is asked for",
       [&](UpdaterConfig& config) {
         silent = silentListener(silentService);
         config.release.endpoints.service = silentService;
       },
       [&] { return !events_.statuses.empty(); },
       [&](NativeUpdater& updater) {
         updater.channelChanged();
         silent.reset();
       },
       false, false, 0},
      {"while the package downloads",
       [&](UpdaterConfig& config) {
         // The fault peer serves the service's tree, the package in slow pieces.
         server_->setFaults(Json{{"/download/v2.1.0/Marrowby-2.1.0-x64.zip",
                                  {{"fault", "drip"}, {"sizes", {20000, 20000, 20000, 20000}}}}});
         config.release.endpoints.service = test::ReleaseServer::kFaults;
       },
       [&] { return events_.statuses.size() >= 3 && events_.statuses.back().state == UpdateState::downloading; },
       [](NativeUpdater& updater) { updater.channelChanged(); }, true, false, 0},
      {"while the hand-off waits for the network", [&](UpdaterConfig&) { events_.holdFirstRelease = true; },
       [&] { return events_.hold.waiting() == 1; },
       [&](NativeUpdater& updater) {
         events_.whileReleasing = [&updater] { updater.channelChanged(); };
         EXPECT_EQ(errorOf([&] { mb::test::runUntil(updater.install(true)); }),
                   "The update channel changed. Check again before installing.");
         events_.hold.openAll();
       },
       true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    server_->setFaults(Json::object());
    events_.holdFirstRelease = false;
    events_.whileReleasing = nullptr;
    events_.releases = 0;
    UpdaterConfig config = this->config();
    c.arrange(config);
    NativeUpdater& updater = make(config);
    events_.statuses.clear();
    updater.check();
    ASSERT_TRUE(mb::test::loopUntil(c.waiting, 20s)) << ::testing::PrintToString(events_.lines());
    c.change(updater);
    const std::size_t changed = events_.statuses.size();
    ASSERT_TRUE(mb::test::loopUntil([&] { return events_.statuses.size() > changed; }, 60s));
    EXPECT_EQ(events_.lines().back(), "idle: Update channel changed. Check for updates again.");
    EXPECT_EQ(events_.statuses.size(), changed + 1) << "later progress reports change nothing";
    EXPECT_EQ(fs::exists(updates() / "staging" / "2.1.0"), c.chosen);
    EXPECT_EQ(fs::exists(updates() / "staging" / "2.1.0" / "unpacked"), c.unpacked);
    EXPECT_EQ(events_.releases, c.releases);
    EXPECT_EQ(events_.terminations, 0);
    EXPECT_FALSE(fs::exists(updates() / "native-install-helper"));
  }
}

// The quit form of the hand-off, started while the check's own hand-off
// waits for the network.
TEST_F(UpdaterNetworkTest, StartsTheInstallerInItsQuitForm) {
  publish({"2.1.0", "v2.1.0"});
  NativeUpdater& updater = make();
  events_.holdFirstRelease = true;
  updater.check();
  ASSERT_TRUE(mb::test::loopUntil([&] { return events_.hold.waiting() == 1; }, 60s));
  mb::test::runUntil(updater.install(false));
  ASSERT_TRUE(mb::test::loopUntil([&] { return test::readFile(state_ / "installer.log").ends_with("\n"); }, 10s));
  const std::vector<std::string> words = installerArguments();
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[2], std::to_string(::getpid()));
  EXPECT_EQ(words.back(), "quit");
  EXPECT_EQ(updater.status().message, "Installing the verified update\u2026");
  events_.hold.openAll();
}

TEST_F(UpdaterNetworkTest, RefusesAHandOffThatNoLongerFits) {
  struct Case {
    std::string name;
    bool outsideABundle;   // the running program is no app bundle's
    bool failsWhileItLoads;  // the release becomes a failed version during the download
    std::vector<std::string> lastLines;
    int releases;  // times the network was released
  };
  const std::vector<Case> cases = {
      {"an app that cannot be replaced", true, false,
       {"installing: Installing Marrowby 2.1.0\u2026", "error: Move Marrowby to /opt/marrowby before updating."}, 1},
      // Another installation failed with this version meanwhile: the
      // re-check before the hand-off drops it, and the network stays up.
      {"a release that failed meanwhile", false, true,
       {"installing: Installing Marrowby 2.1.0\u2026", "idle: The selected update no longer matches this channel.",
        "error: Check for updates again on the selected channel."},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    publish({"2.1.0", "v2.1.0"});
    UpdaterConfig config = this->config();
    if (c.outsideABundle) config.executable = test::stubApp();
    if (c.failsWhileItLoads) {
      // The package comes in slow pieces from the fault server.
      server_->setFaults(Json{{"/download/v2.1.0/Marrowby-2.1.0-x64.zip", {{"pieces", {20000, 20000, 20000}}}}});
      config.release.endpoints.service = test::ReleaseServer::kFaults;
    }
    events_.releases = 0;
    NativeUpdater& updater = make(config);
    events_.statuses.clear();
    updater.check();
    if (c.failsWhileItLoads) {
      ASSERT_TRUE(mb::test::loopUntil([&] { return events_.statuses.size() >= 3; }, 20s));
      ASSERT_EQ(events_.statuses.back().state, UpdateState::downloading);
      rememberFailedVersion(updates(), "2.1.0");
    }
    ASSERT_TRUE(mb::test::loopUntil(
        [&] { return !events_.statuses.empty() && events_.statuses.back().state == UpdateState::error; }, 60s))
        << ::testing::PrintToString(events_.lines());
    const std::vector<std::string> lines = events_.lines();
    ASSERT_GE(lines.size(), c.lastLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.lastLines.size()), lines.end()),
              c.lastLines);
    EXPECT_EQ(events_.releases, c.releases);
    EXPECT_EQ(events_.terminations, 0);
    EXPECT_FALSE(fs::exists(updates() / "native-install-helper"));
    // Nothing stays staged, so the next check starts again.
    server_->setFaults(Json::object());
    runCheck();
    EXPECT_EQ(events_.lines().front(), "checking: Checking for updates\u2026");
  }
}

}  // namespace
}  // namespace mb::updater
