// One update check: find the newest eligible signed release on the user's
// channel, download its package from the first source that delivers exactly
// the signed bytes, unpack and verify it, and hand it to the installer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/core/fs.h"
#include "base/core/json_util.h"
#include "base/core/regex.h"
#include "base/core/texts.h"
#include "base/core/unique_fd.h"
#include "base/core/url.h"
#include "base/net/bounded_response.h"
#include "updater/app_verification.h"
#include "updater/archive_policy.h"
#include "updater/updater_core.h"
#include "updater/semantic_version.h"
#include "updater/update_files.h"
#include "updater/zip_extract.h"

namespace mb::updater {
namespace {

constexpr const char* kManifestName = "update-manifest.json";
// The beta channel's manifest is published under this fixed tag.
constexpr const char* kBetaTag = "channel-beta";
// The latest-release answer is a small JSON object.
constexpr std::size_t kMaxLatestBytes = 65536;
constexpr const char* kNoSourceWorked = "Could not download and verify the update. Check the update log.";

// What a failed package download says in the update log.
DownloadSentences packageSentences() {
  DownloadSentences sentences;
  sentences.sizeMismatch = "Update download size does not match the signed manifest.";
  sentences.failed = "Update download failed.";
  sentences.endedEarly = "Update download did not finish.";
  return sentences;
}

std::string hostOf(const std::string& url) {
  const std::optional<Url> parsed = parseUrl(url);
  return parsed ? parsed->host : "";
}

// Where one release file can be downloaded, in order: the update service,
// then each mirror in front of the code host. Only valid URLs are kept.
std::vector<std::string> assetUrls(const UpdateEndpoints& endpoints, const std::string& tag, const std::string& name) {
  const std::string codeHost = endpoints.codeHost + "/releases/download/" + tag + "/" + name;
  std::vector<std::string> urls;
  for (const std::string& url : {endpoints.service + "/download/" + tag + "/" + name + "?via=direct",
                                 endpoints.mirror1 + codeHost, endpoints.mirror2 + codeHost}) {
    if (parseUrl(url)) urls.push_back(url);
  }
  return urls;
}

}  // namespace

// One check, begun on the channel of its guard. It stops after any await
// once the service has closed, and once the channel has changed where a
// step asks: after choosing the release and after fetching its package.
// Its steps leave here what the next needs.
struct UpdaterCore::CheckRun : AttemptGuard {
  CheckRun(std::shared_ptr<UpdaterCore> self, bool onBeta)
      : AttemptGuard(self->onThisChannel()), core(std::move(self)), beta(onBeta) {}

  std::shared_ptr<UpdaterCore> core;  // kept while the check runs
  bool beta;                          // the channel when the check began
  UpdateManifest release;             // the newest eligible release
  UpdateFile file;                    // its package for this computer
  std::filesystem::path folder;       // its staging folder
  std::filesystem::path package;      // the downloaded package, in the folder
  std::filesystem::path unpacked;     // the folder the package expands into
  std::string downloading;            // the status message while downloading
};

// The check in order: choose the release, fetch its package, expand it,
// verify the app inside, and hand it to the installer.
const UpdaterCore::CheckStep UpdaterCore::kCheckSteps[] = {
    {"choose", &UpdaterCore::chooseRelease},  {"fetch", &UpdaterCore::fetchPackage},
    {"expand", &UpdaterCore::expandPackage},  {"verify", &UpdaterCore::verifyBundle},
    {"install", &UpdaterCore::installBundle},
};

// The body of the first source that answers 200; each failing source leaves
// a line in the log.
Task<std::string> UpdaterCore::small(std::shared_ptr<CheckRun> run, std::vector<std::string> urls) {
  std::exception_ptr error = std::make_exception_ptr(AppError("No update server answered."));
  for (const std::string& url : urls) {
    bool failed = false;
    try {
      HttpRequest request;
      request.url = url;
      request.headers.push_back({"Cache-Control", "no-cache"});
      request.timeout = config_.manifestTimeout;
      HttpReply reply = co_await boundedResponse(std::move(request), session_, kMaxManifestBytes, cancel_);
      if (reply.response.status == 200) co_return std::move(reply.body);
      error = std::make_exception_ptr(AppError("Update server returned an invalid manifest response."));
      failed = true;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      error = std::current_exception();
      failed = true;
    }
    run->checkOpen();
    if (failed) log("manifest request failed: " + hostOf(url));
  }
  std::rethrow_exception(error);
}

Task<UpdateManifest> UpdaterCore::signedManifest(std::shared_ptr<CheckRun> run, std::vector<std::string> urls) {
  const std::string body = co_await small(run, std::move(urls));
  co_return UpdateManifest::verified(body, config_.release.trust.anchor);
}

// The release the service names as latest, and its manifest.
Task<UpdateManifest> UpdaterCore::latestFromService(std::shared_ptr<CheckRun> run) {
  const UpdateEndpoints& endpoints = config_.release.endpoints;
  std::vector<std::string> latestUrl = {endpoints.service + "/api/latest"};
  const std::string body = co_await small(run, std::move(latestUrl));
  // The release's name and notes beside the tag may be cut inside a
  // character; the lone half reads as U+FFFD.
  const Json latest = jsonObject(body, kMaxLatestBytes, LoneSurrogates::kReplace);
  const std::string* tag = stringMember(latest, "tag_name");
  if (!tag) tag = stringMember(latest, "tag");
  if (!tag || !matches(*tag, kTagPattern)) throw AppError("Update server returned an invalid release tag.");
  std::vector<std::string> sources = assetUrls(endpoints, *tag, kManifestName);
  co_return co_await signedManifest(run, std::move(sources));
}

// The manifests of this check: the latest release (from the service, else
// from the mirrors of the code host), and on the beta channel the beta one.
Task<std::vector<UpdateManifest>> UpdaterCore::findManifests(std::shared_ptr<CheckRun> run) {
  const UpdateEndpoints& endpoints = config_.release.endpoints;
  std::vector<UpdateManifest> manifests;
  std::exception_ptr recorded;
  bool primaryFailed = false;
  try {
    manifests.push_back(co_await latestFromService(run));
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    primaryFailed = true;
  }
  if (primaryFailed) {
    const std::string latest = endpoints.codeHost + "/releases/latest/download/" + kManifestName;
    std::vector<std::string> mirrored = {endpoints.mirror1 + latest, endpoints.mirror2 + latest};
    try {
      manifests.push_back(co_await signedManifest(run, std::move(mirrored)));
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      recorded = std::current_exception();
    }
  }
  if (run->beta) {
    std::vector<std::string> sources = assetUrls(endpoints, kBetaTag, kManifestName);
    try {
      manifests.push_back(co_await signedManifest(run, std::move(sources)));
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      recorded = std::current_exception();
    }
  }
  if (manifests.empty()) std::rethrow_exception(recorded);
  co_return manifests;
}

// The newest eligible release on the check's channel, its staging folder
// made; the check ends here, up to date, when there is none.
Task<void> UpdaterCore::chooseRelease(std::shared_ptr<CheckRun> run) {
  std::vector<UpdateManifest> manifests = co_await findManifests(run);
  run->checkOpen();

  const std::string os = systemVersion();
  const std::vector<std::string> failed = failedVersions(config_.directory);
  run->check();
  std::erase_if(manifests, [&](const UpdateManifest& m) {
    return !m.eligible(config_.currentVersion, run->beta, failed, os);
  });
  // Newest first; equal versions keep their order (stable before beta).
  std::vector<std::pair<SemanticVersion, UpdateManifest>> ordered;
  for (UpdateManifest& m : manifests) ordered.emplace_back(SemanticVersion::parse(m.version), std::move(m));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  if (ordered.empty()) {
    set(UpdateState::upToDate, "Marrowby is up to date.");
    run->finish();
    co_return;
  }

  run->release = ordered.front().second;
  const UpdateFile* found = run->release.file(config_.architecture);
  if (!found) throw AppError(texts::kNoPackageForComputer);
  run->file = *found;
  manifest_ = run->release;
  run->folder = stagingFolder(config_.directory) / run->release.version;
  secureDirectory(run->folder);
  run->package = run->folder / run->file.name;
  run->downloading = "Downloading Marrowby " + run->release.version + "\u2026";
}

// The package from the first source that delivers exactly the signed bytes;
// each failing source leaves a line in the log and no file.
Task<void> UpdaterCore::fetchPackage(std::shared_ptr<CheckRun> run) {
  set(UpdateState::downloading, run->downloading, 0.0);
  // Progress reports of a superseded check change nothing.
  std::weak_ptr<CheckRun> weak = run;
  auto progress = [weak](double percent) {
    auto alive = weak.lock();
    if (alive && alive->current()) alive->core->set(UpdateState::downloading, alive->downloading, percent);
  };
  const std::filesystem::path package = run->package;
  const UpdateFile file = run->file;
  const std::vector<std::string> sources = assetUrls(config_.release.endpoints, run->release.tag, file.name);
  bool delivered = false;
  for (const std::string& source : sources) {
    bool failed = false;
    std::string why;
    try {
      ResumableDownload download(file.size, package, progress, packageSentences(), config_.download);
      (void)co_await download.fetch(source);
      run->checkOpen();
      auto check = [package, file] { verifyArchive(package, file); };
      co_await offload(std::move(check));
      delivered = true;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      failed = true;
      why = describe(std::current_exception());
    }
    run->checkOpen();
    if (delivered) break;
    if (failed) {
      log("package attempt failed: " + why);
      ::unlink(package.c_str());
    }
  }
  if (!delivered) throw AppError(kNoSourceWorked);
  run->check();
}

// Validated structure first, then the same open file is expanded.
Task<void> UpdaterCore::expandPackage(std::shared_ptr<CheckRun> run) {
  run->unpacked = run->folder / "unpacked";
  auto expand = [package = run->package, unpacked = run->unpacked] {
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), package.string());
    const std::vector<ArchiveEntry> entries = validateArchive(fd.get());
    std::error_code ignored;
    std::filesystem::remove_all(unpacked, ignored);
    secureDirectory(unpacked);
    extractArchive(fd.get(), entries, unpacked);
  };
  co_await offload(std::move(expand));
  run->checkOpen();
}

// The app inside is the signed release for this computer.
Task<void> UpdaterCore::verifyBundle(std::shared_ptr<CheckRun> run) {
  const std::filesystem::path bundle = run->unpacked / "Marrowby.app";
  auto verify = [bundle, version = run->release.version, architecture = config_.architecture,
                 fingerprint = config_.release.trust.sealFingerprint] {
    verifyApp(bundle, version, architecture, fingerprint);
  };
  co_await offload(std::move(verify));
  run->checkOpen();
  staged_ = bundle;
}

// The verified bundle goes to the installer; a failed hand-off forgets it.
Task<void> UpdaterCore::installBundle(std::shared_ptr<CheckRun> run) {
  set(UpdateState::installing, "Installing Marrowby " + run->release.version + "\u2026", 100.0);
  bool installFailed = false;
  std::exception_ptr installError;
  try {
    co_await performInstall(run->core, true);
  } catch (...) {
    installFailed = true;
    installError = std::current_exception();
  }
  if (installFailed) {
    staged_.reset();
    manifest_.reset();
    std::rethrow_exception(installError);
  }
}

Task<void> UpdaterCore::performCheck(std::shared_ptr<UpdaterCore> self) {
  auto run = std::make_shared<CheckRun>(self, self->beta());
  self->set(UpdateState::checking, "Checking for updates\u2026");
  std::string failure;
  bool failed = false;
  try {
    co_await AttemptGuard::runSteps(self.get(), kCheckSteps, run);
  } catch (...) {
    failed = true;
    failure = describe(std::current_exception());
  }
  if (!failed || run->closed()) co_return;
  if (run->current()) {
    self->set(UpdateState::error, failure);
  } else {
    self->set(UpdateState::idle, "Update channel changed. Check for updates again.");
  }
}

}  // namespace mb::updater
