// Real LevelDB databases from the command line.
//   leveldb_fixture write <directory> [mebibytes]
//     A localStorage database like the earlier build's: the six known
//     entries, then entries of another origin until about `mebibytes` MiB
//     of values are written; the older half is compacted into tables, the
//     rest stays in the log. For fuzz seeds and the benchmark.
//   leveldb_fixture hold <directory>
//     Opens the database (taking LevelDB's lock), prints "ready" and keeps
//     it open until standard input ends, like a running old app.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/leveldb_fixture/leveldb_fixture.h"

namespace {

using namespace mb::fixture;

void write(const char* directory, long mebibytes) {
  writeChromiumStore(directory, {
      {"marrowby:settings", latin1(R"({"theme":"dark","color":"blue","classRemindersEnabled":false})")},
      {"marrowby:todos", latin1(R"([{"title":"Read","color":"blue","icon":"star","completed":true}])")},
      {"marrowby:schedule", latin1(R"({"courses":[{"id":7,"name":"Math"}],"sessions":[{"courseName":"Math"}],)"
                                   R"("syncedAt":"2024-05-01T08:00:00Z"})")},
      {"marrowby:vpn-node", utf16(u"\"\u2713 node-\u4e2d\"")},
  });
  if (mebibytes <= 0) return;
  DatabaseOptions options;
  options.writeBuffer = 8 << 20;
  Database db(directory, options);
  const long total = mebibytes << 20;
  std::string value;
  unsigned state = 12345;
  for (long written = 0, i = 0; written < total; ++i) {
    // Half text, half noise: Snappy shrinks the blocks without making them
    // trivial.
    value.clear();
    for (int k = 0; k < 2048; ++k) {
      state = state * 1103515245u + 12345u;
      value.push_back(k % 2 ? static_cast<char>('a' + (k / 2) % 26) : static_cast<char>(state >> 24));
    }
    db.put(std::string("_https://example.test\0\x01", 23) + "key-" + std::to_string(i), value);
    const long before = written;
    written += static_cast<long>(value.size());
    if (before < total / 2 && written >= total / 2) db.compact();
  }
}

void hold(const char* directory) {
  Database db(directory);
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool isWrite = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "write") == 0;
  const bool isHold = argc == 3 && std::strcmp(argv[1], "hold") == 0;
  if (!isWrite && !isHold) {
    std::fprintf(stderr, "usage: leveldb_fixture write <directory> [mebibytes] | hold <directory>\n");
    return 2;
  }
  try {
    if (isWrite) write(argv[2], argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0);
    if (isHold) hold(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "leveldb_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
