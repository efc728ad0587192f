// Reads one localStorage database with the old-data reader and, as the
// anchor in the same run, with libleveldb (each run on a fresh copy, since
// opening a database writes to it). Prints the best times, their ratio, the
// share of the reader's time spent on CRC-32C, and the reader's peak memory.
//   legacy_bench <database directory>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "legacy/checksum.h"
#include "legacy/store_reader.h"
#include "tools/leveldb_fixture/leveldb_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

template <typename F>
double bestSeconds(F&& run) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: legacy_bench <database directory>\n");
    return 2;
  }
  const fs::path db = argv[1];
  std::uintmax_t bytes = 0;
  std::string all;
  for (const auto& e : fs::directory_iterator(db)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".ldb" || ext == ".log" || e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      bytes += e.file_size();
    }
  }

  std::size_t values = 0;
  const double ours = bestSeconds([&] { values = mb::legacy::readStore(db).values.size(); });
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const long peakMiB = usage.ru_maxrss / 1024;

  // The CRC's share: the same number of bytes through the checksum once.
  std::string block(bytes, 'x');
  volatile std::uint32_t sink = 0;
  const double crc = bestSeconds([&] { sink = sink + mb::legacy::crc32c(block); });

  const fs::path copy = fs::temp_directory_path() / "legacy-bench-copy";
  double anchor = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove_all(copy);
    fs::copy(db, copy, fs::copy_options::recursive);
    const auto start = Clock::now();
    const std::size_t keys = mb::fixture::readWithLevelDb(copy).size();
    anchor = std::min(anchor, std::chrono::duration<double>(Clock::now() - start).count());
    if (keys == 0) return 1;
  }
  fs::remove_all(copy);

  std::printf("legacy read: %.1f MiB of files, %zu known values\n", bytes / 1048576.0, values);
  std::printf("  ours      %8.1f ms (peak memory %ld MiB)\n", ours * 1e3, peakMiB);
  std::printf("  libleveldb%8.1f ms (open and iterate a copy)\n", anchor * 1e3);
  std::printf("  ratio     %8.2fx (goal: at most 1.5x)\n", ours / anchor);
  std::printf("  CRC-32C share of ours: %.1f%%\n", 100.0 * crc / ours);
  return 0;
}
