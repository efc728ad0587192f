// Real LevelDB databases for the old-data reader's tests, fuzz seeds and
// benchmark, written by Debian's libleveldb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb {
class DB;
class FilterPolicy;
}  // namespace leveldb

namespace mb::fixture {

struct DatabaseOptions {
  bool snappy = true;
  std::size_t blockSize = 4096;     // bytes before a data block is cut
  int restartInterval = 16;         // entries between restart points
  int bloomBitsPerKey = 0;          // 0: no filter block
  std::size_t writeBuffer = 4 << 20;  // bytes of memtable before a table is written
  bool reuseLogs = false;           // as Chromium opens its databases
};

// One open database. Writes go to LevelDB's log; `compact` pushes them into
// tables.
class Database {
 public:
  Database(const std::filesystem::path& directory, const DatabaseOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void put(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  // One batch of writes: each pair is a put, or a deletion when the value is
  // nullopt.
  void write(const std::vector<std::pair<std::string, std::optional<std::string>>>& batch);
  void compact();

 private:
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
};

// Chromium's localStorage forms for the page of a file:// origin.
std::string latin1(std::string_view text);          // prefix 1, then the bytes as they are
std::string utf16(std::u16string_view text);        // prefix 0, then UTF-16LE
std::string dataKey(std::string_view encodedName);  // "_file://" 00 + the encoded name

// The schema version and the origin's metadata, as Chromium writes them.
void putChromiumMetadata(Database& db);

// A database as the earlier build's Chromium shell left it: the schema
// version, origin metadata and the given entries (name -> encoded value).
void writeChromiumStore(const std::filesystem::path& directory,
                        const std::map<std::string, std::string>& entries, const DatabaseOptions& options = {});

// Every live key of the database as libleveldb sees it, read from a copy
// (opening a database writes to it).
std::map<std::string, std::string> readWithLevelDb(const std::filesystem::path& directory);

// One table file written by leveldb::TableBuilder from internal keys (user
// key + 8-byte trailer of sequence << 8 | type), in the order given.
std::string buildTable(const std::vector<std::pair<std::string, std::string>>& internalEntries,
                       const DatabaseOptions& options = {});
std::string internalKey(std::string_view userKey, std::uint64_t sequence, bool isValue);

}  // namespace mb::fixture
