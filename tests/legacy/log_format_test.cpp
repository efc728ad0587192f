// The lowest layer of the old-data reader: cursor, checksum, log splitting,
// version edits, write batches and the live key map.
#include <gtest/gtest.h>

#include <functional>

#include "legacy/checksum.h"
#include "legacy/chromium_text.h"
#include "legacy/cursor.h"
#include "legacy/live_keys.h"
#include "legacy/log_format.h"
#include "legacy/refusal.h"
#include "tests/legacy/bytes.h"
#include "tests/support/error_of.h"

namespace mb::legacy {
namespace {

using namespace test;
using mb::test::errorOf;

// Checks the low layers of the reader one by one with hand-built bytes: checksums and the cursor
// first, then splitLog, applyEdit, decodeBatch, LiveKeys and decodeText. Most tests are tables
// that pair an input with either its result or the reason it is refused. errorOf yields the text
// of what was thrown, or an empty string if nothing was. This helper turns a reason into the full
// message and leaves an empty reason empty, so one comparison serves both good and bad cases.
std::string refusal(std::string_view reason) { return reason.empty() ? "" : refusalMessage(reason); }

TEST(LegacyChecksum, MatchesTheCrc32cVectorsAndLevelDbsMask) {
  std::string ascending, descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(crc32c(descending), 0x113FDB5Cu);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  // The second argument is the checksum so far, so a text fed in two pieces must give the same
  // result as the whole on the line above.
  EXPECT_EQ(crc32c("6789", crc32c("12345")), 0xE3069283u);
  // The checksum of nothing is 0, and rotating 0 leaves 0, so what remains is the constant that
  // LevelDB's mask adds.
  EXPECT_EQ(maskedChecksum(""), 0xA282EAD8u);
  // The two-piece form must equal the mask of the joined text. The byte builders rely on this when
  // they checksum a type byte together with a payload.
  EXPECT_EQ(maskedChecksum("1234", "56789"), maskCrc(0xE3069283u));
}

TEST(LegacyCursor, ReadsWithinBoundsAndNamesEachShortfall) {
  struct Case {
    const char* name;
    // Literals such as "\x03" "abc" are written in two parts because a hex escape would otherwise
    // take in the letters a, b and c as further digits.
    std::string bytes;
    std::function<void(Cursor&)> read;
    // Empty when the read must succeed. A string whose length is within the limit but beyond the
    // bytes left gives the same reason as one over the limit: length 4 with three bytes left is an
    // oversized field even when 9 is allowed.
    std::string error;
  };
  // Nine bytes, to which a case adds the tenth. Nine groups of seven bits fill bits 0 to 62, so
  // the tenth byte has room for bit 63 alone: 1 is valid and 2 overflows.
  const std::string tenBytes = std::string(9, '\x80');
  const std::vector<Case> cases = {
      {"fixed 4", "\x01\x02\x03\x04", [](Cursor& c) { EXPECT_EQ(c.fixed(4), 0x04030201u); }, ""},
      {"fixed past the end", "\x01\x02\x03", [](Cursor& c) { c.fixed(4); }, "truncated integer"},
      {"ten-byte varint with bit 63", tenBytes + "\x01",
       [](Cursor& c) { EXPECT_EQ(c.varint(), std::uint64_t{1} << 63); }, ""},
      {"tenth byte above 1", tenBytes + "\x02", [](Cursor& c) { c.varint(); }, "varint overflow"},
      {"varint cut off", "\x80\x80", [](Cursor& c) { c.varint(); }, "truncated varint"},
      {"take past the end", "abc", [](Cursor& c) { c.take(4); }, "truncated field"},
      {"string within its limit", "\x03" "abc", [](Cursor& c) { EXPECT_EQ(c.string(3), "abc"); }, ""},
      {"string over its limit", "\x03" "abc", [](Cursor& c) { c.string(2); }, "oversized field"},
      {"string past the end", "\x04" "abc", [](Cursor& c) { c.string(9); }, "oversized field"},
  };
  for (const Case& c : cases) {
    Cursor cursor(c.bytes);
    EXPECT_EQ(errorOf([&] { c.read(cursor); }), refusal(c.error)) << c.name;
  }
}

// A log of records, and what splitting it as a write-ahead log and as a
// manifest gives.
struct SplitCase {
  const char* name;
  std::string file;
  std::vector<std::string> records;  // from the write-ahead log
  // A write-ahead log that stops inside a record is accepted with this flag set, and its complete
  // records are kept. A manifest cut in the same way is refused.
  bool incomplete = false;
  std::string walError;       // reason when the write-ahead log is refused
  std::string manifestError;  // reason when the manifest is refused
};

TEST(LegacyLogSplit, FollowsLevelDbsBlockRulesAndRefusesEachDefectWithItsReason) {
  const std::string big(100000, 'x');
  // 32761 bytes and a 7-byte header fill a 32768-byte block exactly, so the next record starts on
  // the boundary with no padding between.
  const std::string fullBlock(32761, 'b');
  // Nine bytes in all, 7 of header and 2 of payload. The case that fills the rest of the block
  // with zeros therefore adds 32768 - 9 of them.
  const std::string first = physical(2, "ab");
  const std::string zeros7(7, '\0');
  std::string oneBlockManifest = physical(1, std::string(32768 - 7 - 3, 'm'));  // ends 3 bytes before the block end
  // Must come before the line below, which adds the valid zero tail to the same string. Here the
  // three tail bytes are two zeros and a 1.
  std::string paddingNonZero = oneBlockManifest + std::string(2, '\0') + "\x01";
  oneBlockManifest += std::string(3, '\0');
  // The length is one more than the 32761 bytes that fit after the header. The checksum field is
  // zero and wrong, yet the expected reason is the block crossing, so the length has to be checked
  // before the checksum.
  std::string crossing = fixed(0, 4) + fixed(32762, 2) + "\x01" + std::string(32762, 'c');
  std::string badChecksum = physical(1, "abc");
  // Flips one bit of the stored checksum and leaves the length, type and payload valid.
  badChecksum[0] ^= 1;

  const std::vector<SplitCase> cases = {
      {"empty file", "", {}, false, "", ""},
      {"records, one fragmented across blocks", logFile({"a", big, ""}), {"a", big, ""}, false, "", ""},
      {"record ending exactly at a block boundary", physical(1, fullBlock) + physical(1, "next"),
       {fullBlock, "next"}, false, "", ""},
      {"payload one byte past its block", crossing, {}, false, "log record crosses a block",
       "log record crosses a block"},
      {"one block with a zero tail", oneBlockManifest, {std::string(32768 - 10, 'm')}, false, "", ""},
      {"a non-zero byte in a block tail", paddingNonZero, {}, false, "invalid log padding", "invalid log padding"},
      {"zero-filled rest of a block, then records", physical(1, "a") + std::string(32768 - 8, '\0') +
                                                        physical(1, "b"),
       {"a", "b"}, false, "", ""},
      {"zero-filled space with a stray byte", physical(1, "a") + zeros7 + "\x05" + std::string(20, '\0'), {}, false,
       "invalid zero log record", "invalid zero log record"},
      {"zero header after a first fragment in the last block", first + zeros7, {}, true, "",
       "zero block interrupts a fragmented record"},
      {"zero header after a first fragment before the last block", first + std::string(32768 - 9, '\0') +
                                                                       physical(1, "z"),
       {}, false, "zero block interrupts a fragmented record", "zero block interrupts a fragmented record"},
      {"checksum mismatch", badChecksum, {}, false, "log checksum mismatch", "log checksum mismatch"},
      {"full record while a fragment is pending", first + physical(1, "c"), {}, false,
       "interrupted fragmented log record", "interrupted fragmented log record"},
      {"first fragment while one is pending", first + physical(2, "c"), {}, false, "nested fragmented log record",
       "nested fragmented log record"},
      {"middle fragment without a first", physical(3, "c"), {}, false, "orphaned or oversized log fragment",
       "orphaned or oversized log fragment"},
      {"last fragment without a first", physical(4, "c"), {}, false, "orphaned or oversized log fragment",
       "orphaned or oversized log fragment"},
      {"type 5", physical(5, "c"), {}, false, "unsupported log record type", "unsupported log record type"},
      {"type 0 with a payload", physical(0, "c"), {}, false, "unsupported log record type",
       "unsupported log record type"},
      {"cut inside a header", physical(1, "a") + physical(1, "b").substr(0, 5), {"a"}, true, "",
       "incomplete manifest record"},
      {"cut inside a payload", physical(1, "a") + physical(1, "bcd").substr(0, 8), {"a"}, true, "",
       "incomplete manifest body"},
      {"ends after a first fragment", physical(1, "a") + first, {"a"}, true, "", "unfinished manifest record"},
      {"ends after a middle fragment", first + physical(3, "c"), {}, true, "", "unfinished manifest record"},
  };
  for (const SplitCase& c : cases) {
    LogRecords wal;
    // If splitLog throws, wal stays empty, so its contents are compared only for cases that expect
    // success.
    EXPECT_EQ(errorOf([&] { wal = splitLog(c.file, true); }), refusal(c.walError)) << c.name;
    if (c.walError.empty()) {
      EXPECT_EQ(wal.values, c.records) << c.name;
      EXPECT_EQ(wal.incomplete, c.incomplete) << c.name;
    }
    // The same bytes are split again as a manifest, where an unfinished end is an error and not a
    // flag.
    EXPECT_EQ(errorOf([&] { splitLog(c.file, false); }), refusal(c.manifestError)) << c.name;
  }
}

TEST(LegacyLogSplit, RefusesMoreThanAMillionRecords) {
  const std::string empty = physical(1, "");
  std::string file;
  // Runs one time more than the limit, so the file first holds one record too many.
  for (std::size_t count = 0; count <= kMaxLogRecords; ++count) {
    // An empty record is just its 7-byte header. 4681 of them take 32767 bytes of a block, and the
    // one byte left over must be zero-filled before the next header.
    const std::size_t leftover = kLogBlockBytes - file.size() % kLogBlockBytes;
    if (leftover < kLogHeaderBytes) file.append(leftover, '\0');
    file += empty;
  }
  EXPECT_EQ(errorOf([&] { splitLog(file, true); }), refusalMessage("log record limit"));
  // Removes the last record, which leaves exactly the permitted number.
  file.resize(file.size() - 7);
  EXPECT_EQ(splitLog(file, true).values.size(), kMaxLogRecords);
}

// An edit that adds a table: field 7, then level, file number, size, and the smallest and largest
// keys.
std::string newFile(std::uint64_t level, std::uint64_t number, std::uint64_t size) {
  return varint(7) + varint(level) + varint(number) + varint(size) + lengthPrefixed("a") + lengthPrefixed("z");
}
// An edit that removes a table: field 6, then level and file number.
std::string deletedFile(std::uint64_t level, std::uint64_t number) {
  return varint(6) + varint(level) + varint(number);
}

TEST(LegacyVersionEdit, BuildsTheTableInventory) {
  TableInventory v;
  applyEdit(varint(1) + lengthPrefixed("leveldb.BytewiseComparator") + varint(2) + varint(0) + varint(3) +
                varint(9) + varint(4) + varint(0),
            v);
  // Three tables on different levels, mixed with fields 5, 2, 9 and 4. The log number and last
  // sequence set here replace the zeros of the first edit.
  applyEdit(newFile(0, 5, 100) + newFile(1, 6, 200) + newFile(2, 8, 300) + varint(5) + varint(1) +
                lengthPrefixed("k") + varint(2) + varint(7) + varint(9) + varint(6) + varint(4) + varint(42),
            v);
  // Deletions apply only at their exact level, before the additions.
  applyEdit(deletedFile(2, 5) + deletedFile(1, 6) + deletedFile(2, 8) + newFile(2, 8, 301) + deletedFile(0, 99), v);
  EXPECT_EQ(v.comparator, "leveldb.BytewiseComparator");
  EXPECT_EQ(v.logNumber, 7u);
  EXPECT_EQ(v.previousLogNumber, 6u);
  EXPECT_EQ(v.lastSequence, 42u);
  // File 5 is on level 0 and its deletion named level 2, so it stays. File 6 is gone. File 8 was
  // removed and added again in the same edit, now with size 301. Deleting the unknown file 99 is
  // no error.
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files.at(5).level, 0u);
  EXPECT_EQ(v.files.at(8).size, 301u);
  EXPECT_EQ(v.files.count(6), 0u);
}

TEST(LegacyVersionEdit, RefusesEachMalformedField) {
  std::string manyTables;
  // 257 additions with different numbers, so that it is the count that is refused and not a
  // repeated file.
  for (int i = 0; i <= 256; ++i) manyTables += newFile(0, i, 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {varint(1) + lengthPrefixed("\xff\xfe"), "invalid comparator"},
      {varint(1) + lengthPrefixed("a") + varint(1) + lengthPrefixed("b"), "comparator changed"},
      {varint(1) + lengthPrefixed(std::string(1025, 'c')), "oversized field"},
      {varint(5) + varint(7) + lengthPrefixed("k"), "invalid compact level"},
      {varint(5) + varint(1) + lengthPrefixed(std::string(65537, 'k')), "oversized field"},
      {deletedFile(7, 1), "invalid deleted level"},
      {newFile(7, 1, 1), "invalid table metadata"},
      {newFile(0, 1, 67108865), "invalid table metadata"},
      {varint(0), "unsupported manifest field"},
      {varint(8), "unsupported manifest field"},
      {varint(10), "unsupported manifest field"},
      {varint(2), "truncated varint"},
      {manyTables, "table inventory limit"},
  };
  for (const auto& [record, reason] : cases) {
    // A new inventory for each record, so that no case is affected by tables or a comparator from
    // the one before.
    TableInventory v;
    EXPECT_EQ(errorOf([&] { applyEdit(record, v); }), refusalMessage(reason)) << reason;
  }
  TableInventory v;
  // 67108864 is 64 MiB. One byte more, or level 7, is refused in the table above.
  applyEdit(newFile(6, 1, 67108864), v);  // the largest level and size pass
  EXPECT_EQ(v.files.size(), 1u);
}

// Records every put as it arrives.
struct Recorder : PutSink {
  struct Put {
    std::string key;
    // No value stands for a deletion, which differs from an empty string, a real value of length
    // zero.
    std::optional<std::string> value;
    std::uint64_t sequence;
    bool operator==(const Put&) const = default;
  };
  std::vector<Put> puts;
  void put(std::string_view key, std::optional<std::string_view> value, std::uint64_t sequence) override {
    // The views are copied because they may point into the batch, which in the tests is often a
    // temporary that is gone before the puts are compared.
    puts.push_back({std::string(key), value ? std::optional<std::string>(*value) : std::nullopt, sequence});
  }
};

TEST(LegacyWriteBatch, PutsEachWriteWithConsecutiveSequenceNumbers) {
  Recorder r;
  decodeBatch(batch(9, {{"a", "1"}, {"b", "", false}, {"a", ""}}), r);
  // The batch carries only its first number, 9, and the writes count up from it. The deletion uses
  // up 10, so the empty value after it gets 11.
  EXPECT_EQ(r.puts, (std::vector<Recorder::Put>{{"a", "1", 9}, {"b", std::nullopt, 10}, {"a", "", 11}}));
  Recorder none;
  decodeBatch(batch(1, {}), none);
  EXPECT_TRUE(none.puts.empty());
}

TEST(LegacyWriteBatch, RefusesEachMalformedBatch) {
  // A sequence number shares 64 bits with an 8-bit type in an internal key, which leaves 56 bits
  // for it. 2^56 is thus the first number that does not fit.
  const std::uint64_t limit = std::uint64_t{1} << 56;
  std::string badType = batch(1, {{"k", "", false}});
  // Bytes 0 to 7 are the sequence and 8 to 11 the count, so byte 12 is the type of the first
  // write.
  badType[12] = 2;
  // The start number alone is refused at the limit, even with no writes. Starting at limit - 1
  // with two writes is refused because the second would reach it. The batch cut to 16 of its 17
  // bytes loses its one value byte, so the value's length exceeds what is left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fixed(1, 8) + fixed(0, 3), "truncated integer"},
      {fixed(1, 8) + fixed(1000001, 4), "invalid write batch sequence"},
      {fixed(limit, 8) + fixed(0, 4), "invalid write batch sequence"},
      {fixed(limit - 1, 8) + fixed(2, 4), "invalid write batch sequence"},
      {badType, "unsupported write type"},
      {batch(1, {{"k", "v"}}) + "x", "trailing write batch bytes"},
      {batch(1, {}) + "x", "trailing write batch bytes"},
      {batch(1, {{std::string(65537, 'k'), "v"}}), "oversized field"},
      {batch(1, {{"k", "v"}}).substr(0, 16), "oversized field"},
      {fixed(1, 8) + fixed(1, 4), "truncated integer"},
  };
  for (const auto& [record, reason] : cases) {
    Recorder r;
    EXPECT_EQ(errorOf([&] { decodeBatch(record, r); }), refusalMessage(reason)) << reason;
  }
  Recorder r;
  // substr(12) drops the header made by batch(), so that the one written here takes its place. The
  // two writes get limit - 2 and limit - 1, the highest number allowed.
  decodeBatch(fixed(limit - 2, 8) + fixed(2, 4) + batch(0, {{"a", "1"}, {"b", "2"}}).substr(12), r);
  EXPECT_EQ(r.puts.back().sequence, limit - 1);
}

TEST(LegacyLiveKeys, TheNewestWriteWinsAndEqualSequencesMustAgree) {
  const std::string todos = dataKey("marrowby:todos");
  LiveKeys keys;
  keys.put(todos, "new", 10);
  // Order of arrival does not count: sequence 3 loses to 10 although it is put later.
  keys.put(todos, "old", 3);  // visited later, but older
  EXPECT_EQ(keys.entries().at(todos).value, "new");
  keys.put(todos, "new", 10);  // the same write seen twice
  EXPECT_EQ(errorOf([&] { keys.put(todos, "other", 10); }), refusalMessage("conflicting sequence numbers"));
  EXPECT_EQ(errorOf([&] { keys.put(todos, std::nullopt, 10); }), refusalMessage("conflicting sequence numbers"));
  keys.put(todos, std::nullopt, 11);
  keys.put(todos, std::nullopt, 11);
  // A deletion stays as an entry without a value. If the entry were erased instead, an older write
  // visited later would look like the newest.
  EXPECT_FALSE(keys.entries().at(todos).value.has_value());

  // Only the known names and the version are kept.
  keys.put("VERSION", "1", 1);
  keys.put(dataKey("other"), "x", 1);
  keys.put("META:file://", "x", 1);
  // The deleted to-dos entry still counts, next to VERSION.
  EXPECT_EQ(keys.entries().size(), 2u);
  // Every name under the data prefix is decoded, kept or not.
  EXPECT_EQ(errorOf([&] { keys.put(std::string("_file://\0\0abc", 13), "x", 1); }),
            refusalMessage("invalid UTF-16 length"));
  EXPECT_EQ(errorOf([&] { keys.put("VERSION", "1", std::uint64_t{1} << 56); }), refusalMessage("record limit"));
}

TEST(LegacyLiveKeys, CountsEveryPutAgainstTheLimit) {
  LiveKeys keys;
  // The name is one that is not kept, which shows that the limit bounds the puts made and not the
  // entries held.
  for (std::uint64_t i = 0; i < LiveKeys::kMaxPuts; ++i) keys.put("dropped", "", i);
  // Sequence 1 is well within range, so this refusal can only come from the count, although a
  // sequence that is too large gives the same reason.
  EXPECT_EQ(errorOf([&] { keys.put("dropped", "", 1); }), refusalMessage("record limit"));
}

TEST(LegacyChromiumText, DecodesLatin1AndStrictUtf16) {
  struct Case {
    // The first byte selects the encoding: 1 for Latin-1, 0 for little-endian UTF-16. Inputs that
    // contain zero bytes are built with an explicit length, since a plain literal would end at the
    // first zero.
    std::string encoded;
    // Always UTF-8. Latin-1 e9 becomes c3 a9, and the surrogates d83d and de00 join into one
    // character of four bytes, f0 9f 98 80.
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"\x01" "caf\xe9", "caf\xc3\xa9", ""},
      {std::string("\x00\x13\x27 \x00n\x00-\x00\x2d\x4e", 11), "\xe2\x9c\x93 n-\xe4\xb8\xad", ""},
      {std::string("\x00\x3d\xd8\x00\xde", 5), "\xf0\x9f\x98\x80", ""},  // a surrogate pair
      {std::string("\x01", 1), "", ""},
      {std::string("\x00", 1), "", ""},
      {"", "", "missing string encoding"},
      {std::string("\x00" "abc", 4), "", "invalid UTF-16 length"},
      {std::string("\x00\x3d\xd8", 3), "", "invalid UTF-16 surrogate"},               // high at the end
      {std::string("\x00\x3d\xd8\x41\x00", 5), "", "invalid UTF-16 surrogate"},       // high, then no low
      {std::string("\x00\x00\xde\x41\x00", 5), "", "invalid UTF-16 surrogate"},       // a lone low
      {std::string("\x00\x3d\xd8\x3d\xd8\x00\xde", 7), "", "invalid UTF-16 surrogate"},  // high, high, low
      {"\x02" "abc", "", "unknown Chromium string encoding"},
  };
  for (const Case& c : cases) {
    std::string text;
    // The cases have no names, so the reason also serves as the label.
    EXPECT_EQ(errorOf([&] { text = decodeText(c.encoded); }), refusal(c.error)) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace mb::legacy
