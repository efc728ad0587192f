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

using CorePtr = std::shared_ptr<UpdaterCore>;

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

// The body of the first source that answers 200; each failing source leaves
// a line in the log.
Task<std::string> UpdaterCore::small(CorePtr self, std::vector<std::string> urls) {
  std::exception_ptr error = std::make_exception_ptr(AppError("No update server answered."));
  for (const std::string& url : urls) {
    bool failed = false;
    try {
      HttpRequest request;
      request.url = url;
      request.headers.push_back({"Cache-Control", "no-cache"});
      request.timeout = self->config_.manifestTimeout;
      HttpReply reply = co_await boundedResponse(std::move(request), self->session_, kMaxManifestBytes, self->cancel_);
      if (reply.response.status == 200) co_return std::move(reply.body);
      error = std::make_exception_ptr(AppError("Update server returned an invalid manifest response."));
      failed = true;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      error = std::current_exception();
      failed = true;
    }
    self->checkOpen();
    if (failed) self->log("manifest request failed: " + hostOf(url));
  }
  std::rethrow_exception(error);
}

Task<UpdateManifest> UpdaterCore::signedManifest(CorePtr self, std::vector<std::string> urls) {
  const std::string body = co_await small(self, std::move(urls));
  co_return UpdateManifest::verified(body, self->config_.release.trust.anchor);
}

// The release the service names as latest, and its manifest.
Task<UpdateManifest> UpdaterCore::latestFromService(CorePtr self) {
  const UpdateEndpoints& endpoints = self->config_.release.endpoints;
  std::vector<std::string> latestUrl = {endpoints.service + "/api/latest"};
  const std::string body = co_await small(self, std::move(latestUrl));
  const Json latest = jsonObject(body, kMaxLatestBytes);
  const std::string* tag = stringMember(latest, "tag_name");
  if (!tag) tag = stringMember(latest, "tag");
  if (!tag || !matches(*tag, kTagPattern)) throw AppError("Update server returned an invalid release tag.");
  std::vector<std::string> sources = assetUrls(endpoints, *tag, kManifestName);
  co_return co_await signedManifest(self, std::move(sources));
}

// The manifests of this check: the latest release (from the service, else
// from the mirrors of the code host), and on the beta channel the beta one.
Task<std::vector<UpdateManifest>> UpdaterCore::findManifests(CorePtr self, bool beta) {
  const UpdateEndpoints& endpoints = self->config_.release.endpoints;
  std::vector<UpdateManifest> manifests;
  std::exception_ptr recorded;
  bool primaryFailed = false;
  try {
    manifests.push_back(co_await latestFromService(self));
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    primaryFailed = true;
  }
  if (primaryFailed) {
    const std::string latest = endpoints.codeHost + "/releases/latest/download/" + kManifestName;
    std::vector<std::string> mirrored = {endpoints.mirror1 + latest, endpoints.mirror2 + latest};
    try {
      manifests.push_back(co_await signedManifest(self, std::move(mirrored)));
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      recorded = std::current_exception();
    }
  }
  if (beta) {
    std::vector<std::string> sources = assetUrls(endpoints, kBetaTag, kManifestName);
    try {
      manifests.push_back(co_await signedManifest(self, std::move(sources)));
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      recorded = std::current_exception();
    }
  }
  if (manifests.empty()) std::rethrow_exception(recorded);
  co_return manifests;
}

void UpdaterCore::checkCurrent(std::int64_t generation) const {
  if (generation_ != generation) throw AppError("The update channel changed.");
}

Task<void> UpdaterCore::checkAndStage(CorePtr self, std::int64_t generation, bool beta) {
  std::vector<UpdateManifest> manifests = co_await findManifests(self, beta);
  self->checkOpen();

  const std::string os = systemVersion();
  const std::vector<std::string> failed = failedVersions(self->config_.directory);
  self->checkCurrent(generation);
  std::erase_if(manifests, [&](const UpdateManifest& m) {
    return !m.eligible(self->config_.currentVersion, beta, failed, os);
  });
  // Newest first; equal versions keep their order (stable before beta).
  std::vector<std::pair<SemanticVersion, UpdateManifest>> ordered;
  for (UpdateManifest& m : manifests) ordered.emplace_back(SemanticVersion::parse(m.version), std::move(m));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  if (ordered.empty()) {
    self->set(UpdateState::upToDate, "Marrowby is up to date.");
    co_return;
  }

  const UpdateManifest chosen = ordered.front().second;
  const UpdateFile* found = chosen.file(self->config_.architecture);
  if (!found) throw AppError(texts::kNoPackageForComputer);
  const UpdateFile file = *found;
  self->manifest_ = chosen;
  const std::filesystem::path folder = stagingFolder(self->config_.directory) / chosen.version;
  secureDirectory(folder);
  const std::filesystem::path package = folder / file.name;
  const std::string downloading = "Downloading Marrowby " + chosen.version + "\u2026";
  self->set(UpdateState::downloading, downloading, 0.0);

  // Progress reports of a superseded check change nothing.
  std::weak_ptr<UpdaterCore> weak = self;
  auto progress = [weak, generation, downloading](double percent) {
    auto alive = weak.lock();
    if (alive && alive->generation_ == generation) alive->set(UpdateState::downloading, downloading, percent);
  };
  const std::vector<std::string> sources = assetUrls(self->config_.release.endpoints, chosen.tag, file.name);
  bool delivered = false;
  for (const std::string& source : sources) {
    bool failed = false;
    std::string why;
    try {
      ResumableDownload download(file.size, package, progress, packageSentences(), self->config_.download);
      (void)co_await download.fetch(source);
      self->checkOpen();
      auto check = [package, file] { verifyArchive(package, file); };
      co_await offload(std::move(check));
      delivered = true;
    } catch (const CancelledError&) {
      throw;
    } catch (...) {
      failed = true;
      why = describe(std::current_exception());
    }
    self->checkOpen();
    if (delivered) break;
    if (failed) {
      self->log("package attempt failed: " + why);
      ::unlink(package.c_str());
    }
  }
  if (!delivered) throw AppError(kNoSourceWorked);
  self->checkCurrent(generation);

  // Validated structure first, then the same open file is expanded.
  const std::filesystem::path unpacked = folder / "unpacked";
  auto expand = [package, unpacked] {
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), package.string());
    const std::vector<ArchiveEntry> entries = validateArchive(fd.get());
    std::error_code ignored;
    std::filesystem::remove_all(unpacked, ignored);
    secureDirectory(unpacked);
    extractArchive(fd.get(), entries, unpacked);
  };
  co_await offload(std::move(expand));
  self->checkOpen();
  const std::filesystem::path bundle = unpacked / "Marrowby.app";
  const UpdaterConfig& config = self->config_;
  auto verify = [bundle, version = chosen.version, architecture = config.architecture,
                 fingerprint = config.release.trust.sealFingerprint] {
    verifyApp(bundle, version, architecture, fingerprint);
  };
  co_await offload(std::move(verify));
  self->checkOpen();

  self->staged_ = bundle;
  self->set(UpdateState::installing, "Installing Marrowby " + chosen.version + "\u2026", 100.0);
  bool installFailed = false;
  std::exception_ptr installError;
  try {
    co_await performInstall(self, true);
  } catch (...) {
    installFailed = true;
    installError = std::current_exception();
  }
  if (installFailed) {
    self->staged_.reset();
    self->manifest_.reset();
    std::rethrow_exception(installError);
  }
}

Task<void> UpdaterCore::performCheck(CorePtr self) {
  const std::int64_t generation = self->generation_;
  const bool beta = self->beta();
  self->set(UpdateState::checking, "Checking for updates\u2026");
  std::string failure;
  bool failed = false;
  try {
    co_await checkAndStage(self, generation, beta);
  } catch (...) {
    failed = true;
    failure = describe(std::current_exception());
  }
  if (!failed || self->closed_) co_return;
  if (self->generation_ == generation) {
    self->set(UpdateState::error, failure);
  } else {
    self->set(UpdateState::idle, "Update channel changed. Check for updates again.");
  }
}

}  // namespace mb::updater
