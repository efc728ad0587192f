/*
 * Turns log file bytes into a table inventory and a stream of writes. splitLog checks the blocks
 * and reassembles the logical records; applyEdit folds a manifest record into the inventory, and
 * decodeBatch passes the writes of a write-ahead log record to a sink. Edits build on one another,
 * so they have to be applied in file order. A refusal is thrown midway and can leave the inventory
 * or the sink partly updated, so their contents are no result then.
 */
#include "legacy/log_format.h"

#include <algorithm>

#include "base/core/unicode.h"
#include "legacy/checksum.h"
#include "legacy/cursor.h"
#include "legacy/refusal.h"

namespace mb::legacy {
namespace {

enum RecordType : std::uint8_t { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// Tag 8 has no entry here, so an edit that carries it is refused as unsupported.
enum EditTag : std::uint64_t {
  kComparator = 1,
  kLogNumber = 2,
  kNextFileNumber = 3,
  kLastSequence = 4,
  kCompactPointer = 5,
  kDeletedFile = 6,
  kNewFile = 7,
  kPreviousLogNumber = 9,
};

enum WriteType : std::uint8_t { kDeletion = 0, kValue = 1 };

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

}  // namespace

LogRecords splitLog(std::string_view file, bool allowIncompleteTail) {
  LogRecords result;
  std::string pending;
  bool fragmentPending = false;
  // An unfinished tail: dropped from a write-ahead log, refused in the
  // manifest with `manifestReason`.
  auto unfinishedTail = [&](std::string_view manifestReason) {
    if (!allowIncompleteTail) refuse(manifestReason);
    result.incomplete = true;
  };

  std::size_t p = 0;
  while (p < file.size()) {
    const std::size_t inBlock = p % kLogBlockBytes;
    // At p = 40000 the offset in the block is 7232 and the block ends at 65536; `limit` is lower
    // when the file stops first.
    const std::size_t blockEnd = p - inBlock + kLogBlockBytes;
    const std::size_t limit = std::min(blockEnd, file.size());

    // A block's last few bytes, too few for a header, are zero padding.
    if (inBlock > kLogBlockBytes - kLogHeaderBytes) {
      // At offset 32761 a header still fits exactly, with an empty payload, so padding can only
      // start at 32762 or later.
      if (!allZero(file.substr(p, limit - p))) refuse("invalid log padding");
      p = limit;
      continue;
    }
    // The block has room for a header but the file ends first, so the last write was cut.
    // Fragments gathered so far are dropped with it.
    if (file.size() - p < kLogHeaderBytes) {
      unfinishedTail("incomplete manifest record");
      return result;
    }

    Cursor header(file.substr(p, kLogHeaderBytes));
    const auto checksum = static_cast<std::uint32_t>(header.fixed(4));
    const auto length = static_cast<std::size_t>(header.fixed(2));
    const auto type = static_cast<std::uint8_t>(header.fixed(1));

    // An all-zero header marks zero-filled space up to the end of the block.
    if (checksum == 0 && length == 0 && type == 0) {
      if (fragmentPending) {
        // Only the last block of a write-ahead log may end this way.
        if (!allowIncompleteTail || blockEnd < file.size()) refuse("zero block interrupts a fragmented record");
        result.incomplete = true;
        return result;
      }
      if (!allZero(file.substr(p, limit - p))) refuse("invalid zero log record");
      p = limit;
      continue;
    }
    // The padding test above keeps the offset at 32761 or less, so this cannot wrap; at offset
    // 32000 a payload may have 761 bytes. Testing the block before the file end makes an
    // impossible length a defect and not an unfinished tail.
    if (length > kLogBlockBytes - kLogHeaderBytes - inBlock) refuse("log record crosses a block");
    if (length > file.size() - p - kLogHeaderBytes) {
      unfinishedTail("incomplete manifest body");
      return result;
    }

    // The checksum covers the type byte (the header's last) and the payload.
    const std::string_view typeByte = file.substr(p + kLogHeaderBytes - 1, 1);
    const std::string_view payload = file.substr(p + kLogHeaderBytes, length);
    // Only a record that is wholly present gets here, so a mismatch is refused even where an
    // incomplete tail is allowed.
    if (maskedChecksum(typeByte, payload) != checksum) refuse("log checksum mismatch");

    switch (type) {
      case kFull:
        if (fragmentPending) refuse("interrupted fragmented log record");
        result.values.emplace_back(payload);
        break;
      case kFirst:
        if (fragmentPending) refuse("nested fragmented log record");
        pending.assign(payload);
        fragmentPending = true;
        break;
      case kMiddle:
      case kLast:
        // `pending` never exceeds the cap, since a first fragment fits in one block and each
        // append is checked here, so the subtraction cannot wrap.
        if (!fragmentPending || payload.size() > kMaxLogRecordBytes - pending.size()) {
          refuse("orphaned or oversized log fragment");
        }
        pending.append(payload);
        if (type == kLast) {
          result.values.push_back(std::move(pending));
          // A moved-from string has an unspecified value; clearing it gives a known state.
          pending.clear();
          fragmentPending = false;
        }
        break;
      default:
        refuse("unsupported log record type");
    }
    if (result.values.size() > kMaxLogRecords) refuse("log record limit");
    p += kLogHeaderBytes + length;
  }
  // The file ended right after a first or middle fragment, with no last one to complete the
  // record.
  if (fragmentPending) unfinishedTail("unfinished manifest record");
  return result;
}

// Deletions and additions are collected first and applied after the whole record is read,
// deletions before additions whatever their order in the record. A table moved from level 1 to
// level 2 under the same number is thus removed and added again, not lost.
void applyEdit(std::string_view record, TableInventory& inventory) {
  struct Deletion {
    std::uint64_t level;
    std::uint64_t number;
  };
  struct Addition {
    std::uint64_t number;
    TableFile file;
  };
  std::vector<Deletion> deletions;
  std::vector<Addition> additions;

  Cursor in(record);
  while (!in.atEnd()) {
    switch (in.varint()) {
      case kComparator: {
        const std::string_view name = in.string(kMaxComparatorBytes);
        if (!isValidUtf8(name)) refuse("invalid comparator");
        if (inventory.comparator && *inventory.comparator != name) refuse("comparator changed");
        inventory.comparator = std::string(name);
        break;
      }
      case kLogNumber:
        inventory.logNumber = in.varint();
        break;
      case kNextFileNumber:
        // Not kept, but it has to be read so that the cursor stands on the next tag.
        in.varint();
        break;
      case kLastSequence:
        inventory.lastSequence = in.varint();
        break;
      case kCompactPointer:
        if (in.varint() > kMaxLevel) refuse("invalid compact level");
        in.string(kMaxKeyBytes);
        break;
      case kDeletedFile: {
        const std::uint64_t level = in.varint();
        if (level > kMaxLevel) refuse("invalid deleted level");
        deletions.push_back({level, in.varint()});
        break;
      }
      case kNewFile: {
        const std::uint64_t level = in.varint();
        const std::uint64_t number = in.varint();
        const std::uint64_t size = in.varint();
        if (level > kMaxLevel || size > kMaxTableBytes) refuse("invalid table metadata");
        in.string(kMaxKeyBytes);  // smallest key
        in.string(kMaxKeyBytes);  // largest key
        additions.push_back({number, {level, size}});
        break;
      }
      case kPreviousLogNumber:
        inventory.previousLogNumber = in.varint();
        break;
      default:
        refuse("unsupported manifest field");
    }
  }

  // A deletion names a table at one level; any other level leaves it.
  for (const Deletion& d : deletions) {
    auto it = inventory.files.find(d.number);
    if (it != inventory.files.end() && it->second.level == d.level) inventory.files.erase(it);
  }
  // Tables are keyed by number alone, so an addition replaces an entry with the same number at any
  // level.
  for (const Addition& a : additions) inventory.files[a.number] = a.file;
  // The cap applies to the result of the whole edit, after its deletions have made room.
  if (inventory.files.size() > kMaxTables) refuse("table inventory limit");
}

void decodeBatch(std::string_view record, PutSink& sink) {
  Cursor in(record);
  std::uint64_t sequence = in.fixed(8);
  const std::uint64_t count = in.fixed(4);
  // Testing the sequence first keeps the subtraction from wrapping, and the last write's number
  // stays below the limit: a batch starting at 2^56 - 2 may hold two writes, not three.
  if (count > kMaxBatchRecords || sequence >= kSequenceLimit || count > kSequenceLimit - sequence) {
    refuse("invalid write batch sequence");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto type = static_cast<std::uint8_t>(in.fixed(1));
    const std::string_view key = in.string(kMaxKeyBytes);
    std::optional<std::string_view> value;
    if (type == kValue) {
      // Only a value write carries a second string; a deletion ends after its key, and `value`
      // stays nullopt.
      value = in.string(kMaxValueBytes);
    } else if (type != kDeletion) {
      refuse("unsupported write type");
    }
    // Key and value are views into `record`, so a sink has to copy what it keeps.
    sink.put(key, value, sequence);
    ++sequence;
  }
  // The count has to account for the whole record; by now the sink has received all its writes.
  if (!in.atEnd()) refuse("trailing write batch bytes");
}

}  // namespace mb::legacy
