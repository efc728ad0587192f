// Times the core's own paths: a whole-store write at three sizes, grapheme
// counting at the to-do list's limit, and the tool runner's overhead.
// Prints one line per measurement in milliseconds; run.sh adds the anchors.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/core/subprocess.h"
#include "base/core/unicode.h"
#include "legacy/importer.h"
#include "base/state/local_state.h"

namespace {

template <typename F>
double bestOf(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// An object of about `bytes` encoded bytes: many small entries, like to-dos.
mb::Json objectOf(std::size_t bytes) {
  mb::Json todos = mb::Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    mb::Json item = {{"id", i}, {"title", "Read chapter " + std::to_string(i) + " / notes"}, {"done", i % 2 == 0}};
    size += item.dump().size() + 1;
    todos.push_back(std::move(item));
  }
  return mb::Json{{"todos", todos}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: core_bench <scratch directory>\n");
    return 2;
  }
  const double spawn = bestOf(50, [] { mb::run("/bin/true", {}); });
  std::printf("run_spawn 1 %.3f\n", spawn);
  const double pipes = bestOf(3, [] {
    mb::run("/bin/sh", {"-c", "head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait"});
  });
  std::printf("run_pipes 20000000 %.3f\n", pipes);

  auto importer = mb::legacy::makeImporter();
  mb::LocalState store(argv[1], false, *importer, mb::Json::object());
  for (std::size_t size : {std::size_t{10} << 10, std::size_t{1} << 20, std::size_t{8000} << 10}) {
    const mb::Json object = objectOf(size);
    const double ms = bestOf(5, [&] { store.replace(object); });
    std::printf("store_write %zu %.3f\n", object.dump().size(), ms);
  }

  // 5000 to-dos of 2000 characters, mixing scripts and combining marks.
  std::string text;
  for (int i = 0; i < 250; ++i) text += "abcde\xcc\x81 fgh\xe4\xbd\xa0";  // 8 graphemes per 12 code points
  std::size_t total = 0;
  const double graphemes = bestOf(3, [&] {
    total = 0;
    for (int i = 0; i < 5000; ++i) total += mb::graphemeCount(text);
  });
  std::printf("graphemes %zu %.3f\n", total, graphemes);

  return 0;
}
