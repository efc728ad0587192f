// LevelDB's log files (the manifest and the write-ahead logs), the version
// edits of the manifest and the write batches of the logs. Pure functions
// over bytes already in memory; every defect refuses the whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::legacy {

// A log file is a run of blocks of this size; no record crosses one.
inline constexpr std::size_t kLogBlockBytes = 32768;
// checksum (4), length (2), type (1).
inline constexpr std::size_t kLogHeaderBytes = 7;
// LevelDB caps a batch well below this; a larger reassembled record cannot
// come from it, and the cap bounds the memory one record can take.
inline constexpr std::size_t kMaxLogRecordBytes = 67108864;
// Far above any real localStorage database, and a bound on the list a
// hostile file can make us build.
inline constexpr std::size_t kMaxLogRecords = 1000000;
// Comparator names are short identifiers such as "leveldb.BytewiseComparator".
inline constexpr std::size_t kMaxComparatorBytes = 1024;
// LevelDB keys of a localStorage database are origin plus name, far below
// this; it bounds what one field can make us copy.
inline constexpr std::size_t kMaxKeyBytes = 65536;
// Chromium caps one origin's localStorage at 10 MiB in total.
inline constexpr std::size_t kMaxValueBytes = 16777216;
// LevelDB's own table size target is 2 MiB; 64 MiB leaves room for any
// option set while keeping one loaded file bounded.
inline constexpr std::uint64_t kMaxTableBytes = 67108864;
// LevelDB has seven levels, 0 to 6.
inline constexpr std::uint64_t kMaxLevel = 6;
// A localStorage database holds a handful of tables; the cap bounds the
// files one read loads.
inline constexpr std::size_t kMaxTables = 256;
// LevelDB's sequence numbers share 64 bits with an 8-bit value type.
inline constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 56;
// Far above any real batch; a bound on the work one record can cause.
inline constexpr std::uint64_t kMaxBatchRecords = 1000000;

// The logical records of one log file, in file order.
struct LogRecords {
  std::vector<std::string> values;
  bool incomplete = false;  // an unfinished trailing write was dropped
};

// Splits a whole log file into its logical records. With
// `allowIncompleteTail` (write-ahead logs) a file cut inside its last write
// yields the records before it and `incomplete`; without it (the manifest)
// that is refused.
LogRecords splitLog(std::string_view file, bool allowIncompleteTail);

// One live table file as the manifest records it.
struct TableFile {
  std::uint64_t level = 0;
  std::uint64_t size = 0;  // bytes
};

// The database's table inventory, built by applying every version edit of
// the manifest in order.
struct TableInventory {
  std::map<std::uint64_t, TableFile> files;  // by table number
  std::optional<std::uint64_t> logNumber;    // the oldest log still needed
  std::uint64_t previousLogNumber = 0;       // an older log that may still be needed
  std::optional<std::uint64_t> lastSequence;
  std::optional<std::string> comparator;
};

// Applies one manifest record (a version edit) to `inventory`.
void applyEdit(std::string_view record, TableInventory& inventory);

// Where every write found in tables and logs goes.
class PutSink {
 public:
  virtual ~PutSink() = default;
  // `value` is nullopt for a deletion.
  virtual void put(std::string_view key, std::optional<std::string_view> value, std::uint64_t sequence) = 0;
};

// Decodes one write-ahead log record (a write batch) and puts each of its
// writes, in order, with consecutive sequence numbers.
void decodeBatch(std::string_view record, PutSink& sink);

}  // namespace mb::legacy
