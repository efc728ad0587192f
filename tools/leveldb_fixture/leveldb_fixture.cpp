/*
 * Builds LevelDB data on disk or in memory for tests, and reads it back as a plain map. Encoding
 * helpers turn names into key bytes; Database writes them through the real library, while
 * buildTable makes one table without a database. A failed open, write or table build surfaces as a
 * std::runtime_error. A Database holds its directory's lock until it is destroyed, so it must go
 * before another open of that directory.
 */
#include "tools/leveldb_fixture/leveldb_fixture.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/table_builder.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <stdexcept>

namespace mb::fixture {
namespace {

void check(const leveldb::Status& status) {
  if (!status.ok()) throw std::runtime_error(status.ToString());
}

// The filter is borrowed: LevelDB keeps the raw pointer, so the caller must keep it alive as long
// as the database or builder. Null means no filter block.
leveldb::Options toOptions(const DatabaseOptions& o, const leveldb::FilterPolicy* filter) {
  leveldb::Options options;
  options.create_if_missing = true;
  options.compression = o.snappy ? leveldb::kSnappyCompression : leveldb::kNoCompression;
  options.block_size = o.blockSize;
  options.block_restart_interval = o.restartInterval;
  options.write_buffer_size = o.writeBuffer;
  options.reuse_logs = o.reuseLogs;
  options.filter_policy = filter;
  return options;
}

// An in-memory file for TableBuilder.
class StringFile : public leveldb::WritableFile {
 public:
  // Keeps a reference, so the string must outlive this object.
  explicit StringFile(std::string& out) : out_(out) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    // A Slice is not NUL-terminated and may contain zero bytes, so the length is passed.
    out_.append(data.data(), data.size());
    return leveldb::Status::OK();
  }
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return leveldb::Status::OK(); }

 private:
  std::string& out_;
};

}  // namespace

Database::Database(const std::filesystem::path& directory, const DatabaseOptions& options) {
  // Made before the open because the options carry its pointer; zero or fewer bits leave it null.
  if (options.bloomBitsPerKey > 0) filter_.reset(leveldb::NewBloomFilterPolicy(options.bloomBitsPerKey));
  leveldb::DB* db = nullptr;
  check(leveldb::DB::Open(toOptions(options, filter_.get()), directory.string(), &db));
  db_.reset(db);
}

// The database goes first because it still uses filter_. The body lives here since the header only
// forward-declares leveldb::DB.
Database::~Database() { db_.reset(); }

void Database::put(std::string_view key, std::string_view value) {
  check(db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                 leveldb::Slice(value.data(), value.size())));
}

void Database::remove(std::string_view key) {
  check(db_->Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size())));
}

// The batch is applied atomically and in order, so for a repeated key the last entry wins. An
// empty string is stored as a value; only nullopt deletes.
void Database::write(const std::vector<std::pair<std::string, std::optional<std::string>>>& batch) {
  leveldb::WriteBatch b;
  for (const auto& [key, value] : batch) {
    if (value) {
      b.Put(key, *value);
    } else {
      b.Delete(key);
    }
  }
  check(db_->Write(leveldb::WriteOptions(), &b));
}

// Null bounds cover the whole key range.
void Database::compact() { db_->CompactRange(nullptr, nullptr); }

std::string latin1(std::string_view text) { return "\x01" + std::string(text); }

std::string utf16(std::u16string_view text) {
  // Built by count, since a "\0" literal would convert to an empty string.
  std::string out(1, '\0');
  for (char16_t unit : text) {
    // Low byte first: U+20AC becomes ac 20. Surrogate pairs pass through as two units.
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::string dataKey(std::string_view encodedName) {
  // The explicit length 9 keeps the trailing zero byte, which would otherwise end the string.
  return std::string("_file://\0", 9) + std::string(encodedName);
}

void putChromiumMetadata(Database& db) {
  db.put("VERSION", "1");
  db.put("META:file://", std::string("\x08\x80\x80\x80\x80\x80\x80\x80\x01\x10\x2a", 11));
  db.put("METAACCESS:file://", std::string("\x08\x01", 2));
}

void writeChromiumStore(const std::filesystem::path& directory,
                        const std::map<std::string, std::string>& entries, const DatabaseOptions& options) {
  Database db(directory, options);
  putChromiumMetadata(db);
  // Names are encoded here, but values are stored as given and must already carry their prefix.
  for (const auto& [name, value] : entries) db.put(dataKey(latin1(name)), value);
}

std::map<std::string, std::string> readWithLevelDb(const std::filesystem::path& directory) {
  std::string pattern = (std::filesystem::temp_directory_path() / "leveldb-copy-XXXXXX").string();
  // mkdtemp replaces the X characters inside pattern, hence the mutable buffer.
  const std::filesystem::path copy = ::mkdtemp(pattern.data());
  std::filesystem::copy(directory, copy, std::filesystem::copy_options::recursive |
                                             std::filesystem::copy_options::overwrite_existing);
  std::map<std::string, std::string> out;
  {
    leveldb::Options options;
    leveldb::DB* raw = nullptr;
    check(leveldb::DB::Open(options, copy.string(), &raw));
    // Declared before the iterator so that it is destroyed after it, as LevelDB requires; the
    // block closes both before the copy is deleted.
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    // An iterator also turns invalid on a read error, so only the status tells that from the end.
    check(it->status());
  }
  std::filesystem::remove_all(copy);
  return out;
}

std::string buildTable(const std::vector<std::pair<std::string, std::string>>& internalEntries,
                       const DatabaseOptions& options) {
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  if (options.bloomBitsPerKey > 0) filter.reset(leveldb::NewBloomFilterPolicy(options.bloomBitsPerKey));
  leveldb::Options o = toOptions(options, filter.get());
  // Tables inside a database compare user keys; entries here are given in
  // the order the builder must write them, so the comparator only matters
  // for the separator keys of the index, which the reader ignores.
  std::string bytes;
  StringFile file(bytes);
  leveldb::TableBuilder builder(o, &file);
  for (const auto& [key, value] : internalEntries) builder.Add(key, value);
  // Errors from Add are held in the builder and reported here; Finish also writes the index and
  // footer.
  check(builder.Finish());
  return bytes;
}

std::string internalKey(std::string_view userKey, std::uint64_t sequence, bool isValue) {
  std::string key(userKey);
  // Sequence 5 with a value gives 0x501, appended as 01 05 and six zero bytes. The sequence must
  // fit in 56 bits, or the shift drops its top bits.
  const std::uint64_t trailer = sequence << 8 | (isValue ? 1u : 0u);
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>(trailer >> (8 * i)));
  return key;
}

}  // namespace mb::fixture
