// The updater's hot paths, one per command; bench/updater/run.sh runs each
// beside its anchor.
//   updater_bench hash FILE                       SHA-256 in 1 MiB reads
//   updater_bench validate FILE RUNS              the archive check, fastest run
//   updater_bench download URL CA EXPECTED DEST [LOGDIR]
//                                                 throughput and main-loop delay;
//                                                 with LOGDIR each progress report
//                                                 also writes the updater's log line
#include <fcntl.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/core/sha256.h"
#include "base/core/unique_fd.h"
#include "base/net/resumable_download.h"
#include "updater/archive_policy.h"
#include "updater/update_files.h"
#include "tests/support/run_until.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The largest lateness of a 10 ms timer while the main loop is busy.
struct LoopProbe {
  Clock::time_point last = Clock::now();
  double worstMs = 0;
  guint source = g_timeout_add(10, &LoopProbe::tick, this);
  ~LoopProbe() { g_source_remove(source); }
  static gboolean tick(gpointer data) {
    auto* probe = static_cast<LoopProbe*>(data);
    const auto now = Clock::now();
    const double late = std::chrono::duration<double, std::milli>(now - probe->last).count() - 10;
    if (late > probe->worstMs) probe->worstMs = late;
    probe->last = now;
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "hash") {
    const auto start = Clock::now();
    mb::UniqueFd fd(::open(args[1].c_str(), O_RDONLY | O_CLOEXEC));
    const mb::FileDigest digest = mb::hashDescriptor(fd.get());
    const double seconds = secondsSince(start);
    std::printf("hash %s %.3f s %.0f MB/s\n", digest.sha256.c_str(), seconds, digest.size / seconds / 1e6);
    return 0;
  }
  if (args.size() == 3 && args[0] == "validate") {
    double best = 1e9;
    std::size_t entries = 0;
    for (int run = 0; run < std::stoi(args[2]); ++run) {
      const auto start = Clock::now();
      entries = mb::updater::validateArchive(args[1]).size();
      best = std::min(best, secondsSince(start));
    }
    std::printf("validate %zu entries %.1f ms\n", entries, best * 1000);
    return 0;
  }
  if ((args.size() == 5 || args.size() == 6) && args[0] == "download") {
    mb::DownloadOptions options;
    options.caFile = args[2];
    std::size_t reports = 0;
    const std::string logDir = args.size() == 6 ? args[5] : "";
    mb::ResumableDownload download(std::stoll(args[3]), args[4], [&](double percent) {
      ++reports;
      if (!logDir.empty()) {
        mb::updater::appendUpdateLog(logDir, "downloading: Downloading Marrowby 9.9.9\u2026 " + std::to_string(percent));
      }
    }, mb::DownloadSentences{}, options);
    LoopProbe probe;
    const auto start = Clock::now();
    (void)mb::test::runUntil(download.fetch(args[1]), std::chrono::minutes(10));
    const double seconds = secondsSince(start);
    std::printf("download %.3f s %.0f MB/s, %zu progress reports, worst main-loop delay %.1f ms\n", seconds,
                std::stod(args[3]) / seconds / 1e6, reports, probe.worstMs);
    return 0;
  }
  std::fputs("usage: updater_bench hash FILE | validate FILE RUNS | download URL CA EXPECTED DEST\n", stderr);
  return 2;
}
