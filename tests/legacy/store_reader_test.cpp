// The store reader over real databases written by libleveldb: the values it
// finds match libleveldb's own reading, the irregularities it tolerates give
// their warning, the defects it refuses give their reason, and the folder is
// byte-for-byte untouched after every read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "legacy/chromium_text.h"
#include "legacy/log_format.h"
#include "legacy/offline_files.h"
#include "legacy/refusal.h"
#include "legacy/store_reader.h"
#include "tests/legacy/bytes.h"
#include "tests/legacy/folder_state.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tools/leveldb_fixture/leveldb_fixture.h"

namespace mb::legacy {
namespace {

namespace fs = std::filesystem;
using fixture::Database;
using fixture::DatabaseOptions;
using fixture::dataKey;
using fixture::latin1;
using fixture::utf16;
using mb::test::errorOf;

using Values = std::map<std::string, std::string>;

// The known names' texts as libleveldb reads the database.
Values oracle(const fs::path& directory) {
  // Overwritten values and deletions are already settled by libleveldb here, so a reader that
  // picks an older write or revives a deleted name differs from this map.
  Values out;
  for (const auto& [key, value] : fixture::readWithLevelDb(directory)) {
    // Skips keys outside the data prefix, such as VERSION and the entries of other origins.
    if (key.compare(0, kDataPrefix.size(), kDataPrefix) != 0) continue;
    // The decoding is the project's own, not libleveldb's. Comparing with this map therefore
    // checks which entries are found; the literal texts in the tests check the decoding.
    const std::string name = decodeText(key.substr(kDataPrefix.size()));
    if (isKnownName(name)) out[name] = decodeText(value);
  }
  return out;
}

// Runs one hook between loading and the final check.
struct Hook : ReadPhases {
  // Must be set before the hook is passed to a read, because calling an empty std::function
  // throws.
  std::function<void()> action;
  void beforeVerify() override { action(); }
};

// Each test gets a new fixture object, and with it its own temporary folder and an empty error.
class LegacyStoreReader : public ::testing::Test {
 protected:
  fs::path db() const { return dir.path() / "leveldb"; }

  // Reads the folder and checks that it is exactly as before.
  LegacySnapshot read(const fs::path& folder, ReadPhases* phases = nullptr) {
    // Taken before the reader opens anything, so that even a refused read is held to leaving the
    // folder alone.
    const auto before = test::folderState(folder);
    LegacySnapshot snapshot;
    // The snapshot is assigned only if readStore returns. After a refusal the caller gets an empty
    // one, with the reason in error.
    error = errorOf([&] { snapshot = readStore(folder, phases); });
    // With a hook the folder is changed on purpose during the read, so the comparison would fail
    // for the wrong reason.
    if (phases == nullptr) {
      EXPECT_EQ(test::folderState(folder), before) << folder;
    }
    return snapshot;
  }
  LegacySnapshot read() { return read(db()); }

  // A copy of the database to damage.
  fs::path copy(const std::string& name) {
    const fs::path to = dir.path() / name;
    // Without an overwrite option, a file that already exists in the target makes this throw;
    // callers therefore use a new name or remove the old copy first.
    fs::copy(db(), to, fs::copy_options::recursive);
    return to;
  }

  // A compacted database: the known entries in a table, newer writes in the
  // log, and keys of other origins around them.
  void makeCompacted(const DatabaseOptions& options = {}) {
    // Leaves three known names behind: to-dos and settings, written before the compaction, and the
    // VPN node, written after it. The database closes when d goes out of scope, before a test
    // reads the folder.
    fixture::writeChromiumStore(db(), {{"marrowby:todos", latin1("[]")}}, options);
    Database d(db(), options);
    d.put(dataKey(latin1("marrowby:settings")), latin1(R"({"theme":"dark"})"));
    // Must come between the two writes: what is written before it moves to a table, and what
    // follows stays in the log, so damage to either file can be tested.
    d.compact();
    d.put(dataKey(latin1("marrowby:vpn-node")), utf16(u"\"\u2713 node-\u4e2d\""));
  }

  mb::test::TempDir dir;
  std::string error;  // the last read's failure, "" when it succeeded
};

TEST_F(LegacyStoreReader, ReadsAChromiumStyleLogOnlyDatabase) {
  {
    // The inner scope closes the database, releasing its lock, before the reader opens the folder.
    Database d(db());
    fixture::putChromiumMetadata(d);
    // The Latin-1 byte e9 has to come out as the two UTF-8 bytes c3 a9.
    d.put(dataKey(latin1("marrowby:settings")), latin1("{\"theme\":\"caf\xe9\"}"));
    // U+1F600 takes two UTF-16 units, a surrogate pair, which must join into the four bytes f0 9f
    // 98 80 and not become two characters.
    d.put(dataKey(latin1("marrowby:vpn-node")), utf16(u"\u2713 node-\u4e2d \U0001F600"));
    d.put(dataKey(latin1("marrowby:todos")), latin1("[1]"));
    // An empty text still has its encoding byte and reads as "". A stored value with no bytes at
    // all is refused in a later test.
    d.put(dataKey(latin1("marrowby:schedule")), latin1(""));
    d.put(dataKey(latin1("unrelated")), latin1("x"));
    // The earlier write is still in the log, so the reader has to apply the deletion after it.
    d.remove(dataKey(latin1("marrowby:todos")));
    d.put(std::string("_https://other.test\0\x01marrowby:progress", 37), latin1("other origin"));
  }
  // Makes sure the writes are still in the first log, since this test is about a database without
  // a table for them.
  ASSERT_TRUE(fs::exists(db() / "000003.log"));
  const LegacySnapshot s = read();
  ASSERT_EQ(error, "");
  EXPECT_EQ(s.values, (Values{{"marrowby:settings", "{\"theme\":\"caf\xc3\xa9\"}"},
                              {"marrowby:vpn-node", "\xe2\x9c\x93 node-\xe4\xb8\xad \xf0\x9f\x98\x80"},
                              {"marrowby:schedule", ""}}));
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_EQ(s.values, oracle(db()));
}

TEST_F(LegacyStoreReader, ReadsDatabasesWrittenByChromium) {
  const fs::path fixtures = fs::path(MB_SOURCE_DIR) / "tests/legacy/fixtures";
  // Works on copies so that nothing done here can alter the stored fixtures.
  fs::copy(fixtures / "chromium-small", dir.path() / "small");
  fs::copy(fixtures / "chromium-large", dir.path() / "large");

  // Chromium reuses the manifest and its log: the manifest names log 0.
  TableInventory small;
  // Applies the edits in file order, because a later edit overrides or adds to an earlier one. The
  // false selects manifest rules, where a torn end is refused instead of dropped.
  for (const std::string& r : splitLog(mb::test::readFile(dir.path() / "small/MANIFEST-000001"), false).values) {
    applyEdit(r, small);
  }
  EXPECT_EQ(small.logNumber, 0u);
  const LegacySnapshot s = read(dir.path() / "small");
  ASSERT_EQ(error, "");
  EXPECT_EQ(s.values.at("marrowby:settings"), R"({"theme":"light","color":"rose"})");
  EXPECT_EQ(s.values.at("marrowby:vpn-node"), "\"\u2713 node-\u4e2d\"");  // stored as UTF-16
  EXPECT_NE(s.values.at("marrowby:schedule").find("Caf\xc3\xa9"), std::string::npos);  // stored as Latin-1
  // Uses count because at() would throw for a missing name.
  EXPECT_EQ(s.values.count("marrowby:vpn-source"), 0u);  // removed
  EXPECT_EQ(s.values.size(), 5u);
  EXPECT_EQ(s.values, oracle(dir.path() / "small"));

  // Megabytes over several runs: flushed tables and a later log.
  const LegacySnapshot l = read(dir.path() / "large");
  ASSERT_EQ(error, "");
  EXPECT_EQ(l.values.at("marrowby:todos"), R"([{"title":"After the flush"}])");
  // The nine characters {"run":10 identify the last run's value without spelling out the large
  // text.
  EXPECT_EQ(l.values.at("marrowby:progress").substr(0, 9), R"({"run":10)");
  EXPECT_EQ(l.values, oracle(dir.path() / "large"));
}

TEST_F(LegacyStoreReader, MatchesLevelDbOnCompactedTablesUnderEveryOptionSet) {
  // The settings that change how a table is laid out: compression, block size, the interval
  // between keys stored in full, and the filter.
  struct Options {
    bool snappy;
    std::size_t blockSize;
    int restart;
    int bloom;
  };
  // A restart interval of 1 stores each key in full, while 4 and 16 make the reader rebuild keys
  // from the prefix shared with the one before.
  for (const Options o : {Options{true, 512, 4, 10}, Options{false, 4096, 16, 0}, Options{true, 256, 1, 0}}) {
    // Each set starts from an empty folder; otherwise tables written under the previous options
    // would be mixed in.
    fs::remove_all(db());
    DatabaseOptions options;
    options.snappy = o.snappy;
    options.blockSize = o.blockSize;
    options.restartInterval = o.restart;
    options.bloomBitsPerKey = o.bloom;
    // 64 KiB is less than the 70000-byte value written below, so the cycles overflow the buffer
    // and tables are flushed without waiting for compact().
    options.writeBuffer = 64 << 10;
    fixture::writeChromiumStore(db(), {}, options);
    for (int cycle = 0; cycle < 3; ++cycle) {  // each reopen writes a new manifest
      Database d(db(), options);
      std::vector<std::pair<std::string, std::optional<std::string>>> batch;
      for (int i = 0; i < 1000; ++i) {
        batch.emplace_back(dataKey(latin1("filler-" + std::to_string(cycle) + "-" + std::to_string(i))),
                           latin1(std::string(40 + i % 50, static_cast<char>('a' + i % 26))));
        // std::exchange hands over the batch and leaves an empty one. 1000 is a multiple of 100,
        // so nothing remains after the loop; another count would leave its last entries unwritten.
        if (batch.size() == 100) d.write(std::exchange(batch, {}));
      }
      // The same name gets a new value in each cycle, so older versions can remain in tables and
      // the reader must choose the newest.
      d.put(dataKey(latin1("marrowby:todos")), latin1("[\"cycle " + std::to_string(cycle) + "\"]"));
      // The letter is p, q and then r, which is why the final value is expected to be 70000 times
      // r.
      d.put(dataKey(latin1("marrowby:progress")), latin1(std::string(70000, static_cast<char>('p' + cycle))));
      // Name and value are both UTF-16 here, so this name has to be recognised after decoding and
      // not by its Latin-1 bytes.
      d.put(dataKey(utf16(u"marrowby:settings")), utf16(u"{\"cycle\":" + std::u16string(1, u'0' + cycle) + u"}"));
      // The deletion comes in the middle cycle and the name is written again in the last, so the
      // deletion must hide the older value but not the newer one.
      if (cycle == 1) d.remove(dataKey(latin1("marrowby:progress")));
      if (cycle == 1) d.compact();
    }
    const LegacySnapshot s = read();
    ASSERT_EQ(error, "") << o.blockSize;
    EXPECT_EQ(s.values.at("marrowby:todos"), "[\"cycle 2\"]");
    EXPECT_EQ(s.values.at("marrowby:progress"), std::string(70000, 'r'));
    EXPECT_EQ(s.values, oracle(db()));
    // Guards the test itself: if the data had stayed in the log, the comparisons above would pass
    // without reading a table.
    bool tables = false;
    for (const auto& e : fs::directory_iterator(db())) tables = tables || e.path().extension() == ".ldb";
    EXPECT_TRUE(tables);
  }
}

TEST_F(LegacyStoreReader, ReadsRecordsThatMeetBlockBoundariesAndTheirFragments) {
  fixture::writeChromiumStore(db(), {});
  {
    Database d(db());
    // Batch overhead puts these values' records at and around the 32 KiB
    // block boundaries, with short block tails and fragment chains.
    for (std::size_t size : {0u, 1u, 32754u, 32761u, 100000u, 32700u, 32720u}) {
      // A block is 32768 bytes and a fragment header 7, so one block holds at most 32761 bytes of
      // payload. The value of 100000 bytes therefore needs at least four fragments, while sizes
      // just below a block leave short tails.
      d.put(dataKey(latin1("marrowby:todos")), latin1(std::string(size, 't')));
      // A small record after each large one shows that the reader finds the next record's start
      // again after a tail or a chain.
      d.put(dataKey(latin1("marrowby:schedule")), latin1(std::to_string(size)));
    }
  }
  const LegacySnapshot s = read();
  ASSERT_EQ(error, "");
  EXPECT_EQ(s.values.at("marrowby:todos"), std::string(32720, 't'));
  EXPECT_EQ(s.values, oracle(db()));
}

TEST_F(LegacyStoreReader, ReadsAReusedManifestWhoseLogNumberIsZero) {
  DatabaseOptions chromium;
  // Lets the second opening below go on with the existing manifest and log, the state this test
  // needs.
  chromium.reuseLogs = true;
  fixture::writeChromiumStore(db(), {{"marrowby:todos", latin1("[1]")}}, chromium);
  { Database(db(), chromium).put(dataKey(latin1("marrowby:settings")), latin1("{}")); }
  // The manifest really does name log 0: Chromium's reuse of manifest and log.
  TableInventory inventory;
  for (const auto& e : fs::directory_iterator(db())) {
    // rfind with position 0 can match at the start only, so this is a prefix test.
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      for (const std::string& r : splitLog(mb::test::readFile(e.path()), false).values) applyEdit(r, inventory);
    }
  }
  EXPECT_EQ(inventory.logNumber, 0u);
  const LegacySnapshot s = read();
  ASSERT_EQ(error, "");
  // Both sessions' writes are expected, so a log number of 0 must not lead the reader to skip the
  // log.
  EXPECT_EQ(s.values, (Values{{"marrowby:todos", "[1]"}, {"marrowby:settings", "{}"}}));
}

TEST_F(LegacyStoreReader, DropsATornLogTailWithOneWarningAtEveryCut) {
  // A new LevelDB database writes its first log under number 3, and the writes here are too small
  // to start another.
  const fs::path log = db() / "000003.log";
  std::uintmax_t start = 0;
  {
    Database d(db());
    fixture::putChromiumMetadata(d);
    d.put(dataKey(latin1("marrowby:todos")), latin1("[\"kept\"]"));
    // LevelDB hands each record to the file as it is written, so the size at this point is where
    // the last record begins.
    start = fs::file_size(log);
    d.put(dataKey(latin1("marrowby:settings")), latin1("{\"torn\":true}"));
  }
  const std::string whole = mb::test::readFile(log);
  // The last record must be longer than its 7-byte header, or the cuts would not reach both
  // manifest reasons.
  ASSERT_GT(whole.size(), start + 7);
  // Leaves out both ends: a cut at start or at the full size falls on a record boundary, where
  // nothing is torn and no warning is due.
  for (std::size_t cut = start + 1; cut < whole.size(); ++cut) {
    const fs::path torn = dir.path() / "torn";
    // The previous cut's folder must go first, because the copy does not overwrite files.
    fs::remove_all(torn);
    fs::copy(db(), torn);
    fs::resize_file(torn / "000003.log", cut);
    const LegacySnapshot s = read(torn);
    ASSERT_EQ(error, "") << cut;
    // The torn settings write must vanish as a whole while the complete one before it stays.
    EXPECT_EQ(s.values, (Values{{"marrowby:todos", "[\"kept\"]"}})) << cut;
    EXPECT_EQ(s.warnings, std::vector<std::string>{"An incomplete trailing write in 000003.log was ignored; only "
                                                   "complete checksum-valid writes were recovered."});
    // The same bytes as a manifest are refused.
    const std::string reason = cut - start < 7 ? "incomplete manifest record" : "incomplete manifest body";
    // One to six bytes cannot hold a header and give the record reason; from seven on the header
    // is complete and the body is short. A manifest is refused because losing its last edit could
    // change which files count.
    EXPECT_EQ(errorOf([&] { splitLog(whole.substr(0, cut), false); }), refusalMessage(reason)) << cut;
  }
}

TEST_F(LegacyStoreReader, LooksUpLargeTableNumbersAndNeedsNoLogForLogNumberZero) {
  using test::lengthPrefixed;
  using test::varint;
  // The numbers after each key are its sequence and its type, where 1 marks a value and not a
  // deletion.
  const std::string tableBytes = test::table({{{test::internalKey("VERSION", 1, 1), "1"},
                                               {test::internalKey(test::dataKey("marrowby:todos"), 2, 1), latin1("[]")}}});
  // Field by field: 1 is the comparator, 2 the log number 0, 4 the last sequence 2, and 7 a new
  // table with level 0, number, size and key bounds. VERSION sorts before the bound "a", so this
  // passes only while the reader does not choose tables by their bounds.
  const std::string edit = varint(1) + lengthPrefixed("leveldb.BytewiseComparator") + varint(2) + varint(0) +
                           varint(4) + varint(2) + varint(7) + varint(0) + varint(1234567) +
                           varint(tableBytes.size()) + lengthPrefixed("a") + lengthPrefixed("z");
  fs::create_directories(db());
  mb::test::writeFile(db() / "CURRENT", "MANIFEST-000001\n");
  mb::test::writeFile(db() / "MANIFEST-000001", test::logFile({edit}));
  // File numbers are padded to six digits, so this seven-digit one is written as it is. The
  // contents must have the size named in the edit, or the table is refused as changed.
  mb::test::writeFile(db() / "1234567.ldb", tableBytes);
  const LegacySnapshot s = read();
  ASSERT_EQ(error, "");
  EXPECT_EQ(s.values, (Values{{"marrowby:todos", "[]"}}));
}

TEST_F(LegacyStoreReader, RefusesEachDamagedCopyWithItsReason) {
  makeCompacted();
  // The undamaged database must read first; otherwise a refusal below could come from the setup
  // and not from the damage.
  ASSERT_EQ(read().values.size(), 3u);
  ASSERT_EQ(error, "");
  std::string table;
  for (const auto& e : fs::directory_iterator(db())) {
    if (e.path().extension() == ".ldb") table = e.path().filename().string();
  }
  ASSERT_FALSE(table.empty());
  const std::string manifest = [&] {
    std::string current = mb::test::readFile(db() / "CURRENT");
    // Drops the final newline, leaving the bare file name that the cases below rewrite or replace.
    return current.substr(0, current.size() - 1);
  }();
  // Removes the four characters of .ldb so that the same number can be given the .sst ending.
  const std::string stem = table.substr(0, table.size() - 4);
  std::string log;
  for (const auto& e : fs::directory_iterator(db())) {
    if (e.path().extension() == ".log") log = e.path().filename().string();
  }
  ASSERT_FALSE(log.empty());

  // A manifest of one version edit with this comparator, log number 0
  // and this last sequence.
  auto edit = [](const std::string& comparator, std::uint64_t lastSequence) {
    return test::varint(1) + test::lengthPrefixed(comparator) + test::varint(2) + test::varint(0) + test::varint(4) +
           test::varint(lastSequence);
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // Empty means that the damaged copy must still read. Text ending in a full stop is compared as
    // it stands; other text goes through refusalMessage first.
    std::string error;  // a reason, or a whole sentence
  };
  // Some rows sit just inside a limit to fix where it lies: 4096 names read and 4097 do not. The
  // long CURRENT has 128 letters and a newline, 129 bytes, one over its limit.
  const std::vector<Case> cases = {
      {"CURRENT with CRLF", [&](const fs::path& d) { mb::test::writeFile(d / "CURRENT", manifest + "\r\n"); },
       "invalid CURRENT"},
      {"CURRENT without LF", [&](const fs::path& d) { mb::test::writeFile(d / "CURRENT", manifest); },
       "invalid CURRENT"},
      {"CURRENT not UTF-8", [&](const fs::path& d) { mb::test::writeFile(d / "CURRENT", "MANIFEST-\xff\n"); },
       "invalid CURRENT"},
      {"CURRENT naming a path",
       [&](const fs::path& d) { mb::test::writeFile(d / "CURRENT", "MANIFEST-1/../x\n"); },
       "invalid manifest name"},
      {"CURRENT over 128 bytes",
       [&](const fs::path& d) { mb::test::writeFile(d / "CURRENT", std::string(128, 'M') + "\n"); },
       "file limit or symbolic link"},
      {"symlinked manifest",
       [&](const fs::path& d) {
         // The manifest's content stays reachable through the link, so the refusal can only come
         // from the link itself.
         fs::rename(d / manifest, d / "elsewhere");
         fs::create_symlink("elsewhere", d / manifest);
       },
       "file limit or symbolic link"},
      {"empty manifest", [&](const fs::path& d) { mb::test::writeFile(d / manifest, ""); }, "empty manifest"},
      {"manifest that is a log",
       [&](const fs::path& d) { fs::copy_file(d / log, d / manifest, fs::copy_options::overwrite_existing); },
       "unsupported manifest field"},
      {"table as .ldb and .sst", [&](const fs::path& d) { fs::copy_file(d / table, d / (stem + ".sst")); },
       "ambiguous table file"},
      {"table renamed to .sst is still read",
       [&](const fs::path& d) { fs::rename(d / table, d / (stem + ".sst")); }, ""},
      {"missing table", [&](const fs::path& d) { fs::remove(d / table); }, "missing active table"},
      {"table one byte short",
       [&](const fs::path& d) { fs::resize_file(d / table, fs::file_size(d / table) - 1); }, "table size changed"},
      {"table damaged inside",
       [&](const fs::path& d) {
         std::string bytes = mb::test::readFile(d / table);
         // Flips one bit and keeps the length, so the size check passes and the checksum has to
         // find the damage.
         bytes[2] ^= 0x40;
         mb::test::writeFile(d / table, bytes);
       },
       "table checksum mismatch"},
      {"log of the manifest's number missing",
       [&](const fs::path& d) {
         // Unlike the manifest with log number 0 in the test above, this one names a log that must
         // exist.
         for (const auto& e : fs::directory_iterator(d)) {
           if (e.path().extension() == ".log") fs::remove(e.path());
         }
       },
       "log file limit"},
      {"a FIFO where the manifest was",
       [&](const fs::path& d) {
         // A plain blocking open of a FIFO for reading waits for a writer, so the reader has to
         // refuse it without hanging.
         fs::remove(d / manifest);
         ::mkfifo((d / manifest).c_str(), 0600);
       },
       "file limit or symbolic link"},
      {"4097 names in the folder",
       [&](const fs::path& d) {
         // Counts what LevelDB left in the folder, so the total comes to exactly 4097 whatever
         // that number is.
         const std::size_t present = std::distance(fs::directory_iterator(d), fs::directory_iterator());
         for (std::size_t i = present; i < 4097; ++i) mb::test::writeFile(d / ("extra-" + std::to_string(i)), "");
       },
       "directory file limit"},
      {"4096 names in the folder",
       [&](const fs::path& d) {
         const std::size_t present = std::distance(fs::directory_iterator(d), fs::directory_iterator());
         for (std::size_t i = present; i < 4096; ++i) mb::test::writeFile(d / ("extra-" + std::to_string(i)), "");
       },
       ""},
      {"a manifest of another comparator",
       [&](const fs::path& d) { mb::test::writeFile(d / manifest, test::logFile({edit("leveldb.OtherComparator", 5)})); },
       "unsupported manifest state"},
      {"a manifest whose last sequence is 2^56",
       [&](const fs::path& d) {
         // LevelDB packs a sequence and an 8-bit type into 64 bits, which leaves 56 for the
         // sequence: the largest is 2^56 - 1 and this is one more.
         mb::test::writeFile(d / manifest, test::logFile({edit("leveldb.BytewiseComparator", 1ull << 56)}));
       },
       "unsupported manifest state"},
      // Five logs of 52 MiB, each within the file limit: the fifth passes
      // 256 MiB for the read as a whole.
      {"more than 256 MiB of files",
       [&](const fs::path& d) {
         // 13 MiB four times makes 52 MiB a log. Four logs come to 208 MiB, and the fifth brings
         // the total to 260.
         const std::string value(13 << 20, 'v');
         for (int i = 1; i <= 5; ++i) {
           // Starting at 1000, 2000 and so on keeps the four sequences of one batch apart from
           // those of the next.
           const std::string batch = test::batch(1000 * i, {{"big-1", value}, {"big-2", value}, {"big-3", value},
                                                            {"big-4", value}});
           mb::test::writeFile(d / ("90000" + std::to_string(i) + ".log"), test::logFile({batch}));
         }
       },
       "database size limit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path damaged = copy("case-" + std::to_string(n++));
    c.damage(damaged);
    read(damaged);
    // The empty test comes first because back() on an empty string is undefined.
    EXPECT_EQ(error, c.error.empty() || c.error.back() == '.' ? c.error : refusalMessage(c.error)) << c.name;
    // Removed at once, as the copies add up and the largest case alone writes about 260 MiB.
    fs::remove_all(damaged);
  }

  // No name the reader loads can leave the folder.
  OfflineFiles files(db());
  // The last name is given its length, 9, because it contains a NUL; a call that takes a C string
  // would stop there and open CURRENT.
  for (const std::string& name : std::vector<std::string>{"../leveldb/CURRENT", ".", "..", "", std::string("CURRENT\0x", 9)}) {
    EXPECT_EQ(errorOf([&] { files.load(name, 128); }), refusalMessage("unsafe filename")) << name;
  }
}

TEST_F(LegacyStoreReader, ChecksChromiumsEncodingsAndTheVersion) {
  struct Case {
    const char* name;
    std::function<void(Database&)> write;
    std::string error;
    Values values;
  };
  // The two encodings of one name are different keys to LevelDB, so both can be stored side by
  // side, and the reader has to notice that they mean the same name.
  const std::string todosLatin1 = dataKey(latin1("marrowby:todos"));
  const std::string todosUtf16 = dataKey(utf16(u"marrowby:todos"));
  // In the odd-length row the first byte, 0, marks UTF-16 and three bytes follow, which cannot be
  // whole units. It is refused although the name is not a known one, so names are checked before
  // they are filtered.
  const std::vector<Case> cases = {
      {"one name in both encodings with one text",
       [&](Database& d) {
         d.put(todosLatin1, latin1("[]"));
         d.put(todosUtf16, utf16(u"[]"));
       },
       "", Values{{"marrowby:todos", "[]"}}},
      {"one name in both encodings with two texts",
       [&](Database& d) {
         d.put(todosLatin1, latin1("[]"));
         d.put(todosUtf16, utf16(u"[1]"));
       },
       "ambiguous encoded key aliases", {}},
      {"an odd-length UTF-16 name that would be dropped",
       [&](Database& d) { d.put(dataKey(std::string("\0abc", 4)), latin1("x")); }, "invalid UTF-16 length", {}},
      {"a value in an unknown encoding", [&](Database& d) { d.put(todosLatin1, "\x05[]"); },
       "unknown Chromium string encoding", {}},
      {"an empty value", [&](Database& d) { d.put(todosLatin1, ""); }, "missing string encoding", {}},
      {"a deleted name", [&](Database& d) {
         d.put(todosLatin1, latin1("[]"));
         d.remove(todosLatin1);
       },
       "", {}},
      {"no known names", [](Database&) {}, "", {}},
      {"version deleted", [](Database& d) { d.remove("VERSION"); }, "unsupported Chromium localStorage version", {}},
      {"version 2", [](Database& d) { d.put("VERSION", "2"); }, "unsupported Chromium localStorage version", {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(db());
    // Writes a complete store first, so that each case differs from a valid one by its own change
    // alone.
    fixture::writeChromiumStore(db(), {});
    {
      Database d(db());
      c.write(d);
    }
    const LegacySnapshot s = read();
    EXPECT_EQ(error, c.error.empty() ? "" : refusalMessage(c.error)) << c.name;
    // Refused cases expect no values either, because the failed read returns an empty snapshot.
    EXPECT_EQ(s.values, c.values) << c.name;
    EXPECT_TRUE(s.warnings.empty()) << c.name;
  }
  fs::remove_all(db());
  // The temporary closes the database at the end of this statement, before the read below.
  Database(db()).put("other", "x");  // no VERSION at all
  read();
  EXPECT_EQ(error, refusalMessage("unsupported Chromium localStorage version"));
}

TEST_F(LegacyStoreReader, RefusesADatabaseThatChangesWhileItIsRead) {
  makeCompacted();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // The three changes differ in kind: a loaded file with the same bytes but a new time, a file
  // added that was not there at the listing, and a real write by LevelDB.
  const std::vector<Case> cases = {
      {"a loaded file touched",
       [](const fs::path& d) {
         // UTIME_OMIT leaves the access time alone and the second entry sets the modification
         // time, so the contents stay equal and comparing bytes would miss it.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ::utimensat(AT_FDCWD, (d / "CURRENT").c_str(), times, 0);
       }},
      {"a new file", [](const fs::path& d) { mb::test::writeFile(d / "000099.log", ""); }},
      {"a write through LevelDB",
       [](const fs::path& d) { Database(d).put(dataKey(latin1("marrowby:todos")), latin1("[2]")); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path changing = copy("changing-" + std::to_string(n++));
    Hook hook;
    // Runs after the files are loaded and before the final check, the moment at which a change
    // would otherwise go unnoticed.
    hook.action = [&] { c.change(changing); };
    read(changing, &hook);
    EXPECT_EQ(error, refusalMessage("source database is still changing; quit the old app")) << c.name;
  }
}

TEST_F(LegacyStoreReader, RefusesWhileAnotherProgramHoldsTheDatabase) {
  makeCompacted();
  // LevelDB's fcntl lock is only visible to other processes: a child holds
  // the database open as the old app would.
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the spare pipe ends out of the helper; dup2 clears the flag on its input
  // and output. If the helper kept its own copy of toChild[1], it would never see its input end,
  // and waitpid would hang.
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  const std::string tool = MB_BINARY_DIR "/tools/leveldb_fixture/leveldb_fixture";
  const std::string folder = db().string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execl(tool.c_str(), tool.c_str(), "hold", folder.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Waits until the helper reports that it holds the database. If it could not start, its end of
  // the pipe closes and the read comes back short, failing here instead of hanging.
  char ready[6] = {};
  ASSERT_EQ(::read(fromChild[0], ready, 6), 6);
  // Calls readStore directly, without the folder comparison, while the other process has the
  // database open.
  error = errorOf([&] { readStore(db()); });
  ::close(toChild[1]);  // the child closes the database and ends
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fromChild[0]);
  EXPECT_EQ(error, "Quit the previous Marrowby application before importing its saved data.");
  // Zero means that the helper closed the database and ended normally; a failed start would have
  // given exit code 127.
  EXPECT_EQ(status, 0);
  read();  // once it has quit, the database reads
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace mb::legacy
