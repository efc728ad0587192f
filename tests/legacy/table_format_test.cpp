// Tables, blocks and Snappy: hand-made defects, and real tables written by
// libleveldb's TableBuilder under varied options.
#include <gtest/gtest.h>
#include <snappy.h>

#include <random>

#include "legacy/cursor.h"
#include "legacy/refusal.h"
#include "legacy/table_format.h"
#include "tests/legacy/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"
#include "tools/leveldb_fixture/leveldb_fixture.h"

namespace mb::legacy {
namespace {

using namespace test;
using mb::test::errorOf;

// An empty reason stays empty and so matches the empty text expected from errorOf when nothing is
// thrown; any other reason becomes the full refusal message.
std::string refusal(std::string_view reason) { return reason.empty() ? "" : refusalMessage(reason); }

using Entries = std::vector<std::pair<std::string, std::string>>;

// Returns owned copies of what forEach passes to the callback. If forEach throws halfway, the
// partial list is dropped and the caller's variable keeps its old value.
Entries decoded(std::string_view contents) {
  Entries out;
  BlockEntries(contents).forEach([&](std::string_view key, std::string_view value) {
    out.emplace_back(std::string(key), std::string(value));
  });
  return out;
}

TEST(LegacyBlockEntries, ChecksTheRestartArrayAndEveryEntry) {
  // "apple" and "apricot" share "ap", so the second key can be prefix-compressed, and "banana" has
  // an empty value. With a restart every two entries, "banana" is stored whole again.
  const Entries three = {{"apple", "1"}, {"apricot", "2"}, {"banana", ""}};
  // An entry with shared length 0, unshared 1, value 0, key "a".
  const std::string a("\x00\x01\x00" "a", 4);
  // The length 3 keeps the trailing zero byte, and "b" is appended separately because it is a hex
  // digit and would otherwise be read as part of the escape. After "a" this entry rebuilds the key
  // "ab".
  const std::string sharedA = std::string("\x01\x01\x00", 3) + "b";  // shares one byte with "a"
  struct Case {
    const char* name;
    std::string contents;
    // The bare reason, turned into the full message by refusal(); empty means the block must be
    // accepted.
    std::string error;
    Entries entries;
  };
  // Contents end with the restart offsets and then their count, four bytes each. The entry a takes
  // 4 bytes, so restart 5 lies beyond it, restart 4 is in range but no entry starts there, and in
  // a + a restart 2 falls inside the first entry. Three zero bytes make one entry with an empty
  // key and value, so 3 * 1000001 zeros hold one entry more than a million.
  const std::vector<Case> cases = {
      {"entries with a restart every two", blockContents(three, 2), "", three},
      {"one restart at 0 and no entries", fixed(0, 4) + fixed(1, 4), "", {}},
      {"shorter than a count", "\x01\x00", "short restart array", {}},
      {"no restarts", fixed(0, 4), "invalid restart count", {}},
      {"more restarts than fit", fixed(0, 4) + fixed(2, 4), "invalid restart count", {}},
      {"restarts [0, 0]", fixed(0, 4) + fixed(0, 4) + fixed(2, 4), "invalid restart offset", {}},
      {"first restart not at 0", a + fixed(1, 4) + fixed(1, 4), "invalid restart offset", {}},
      {"restart beyond the entries", a + fixed(0, 4) + fixed(5, 4) + fixed(2, 4), "invalid restart offset", {}},
      {"restart at the end of the entries", a + fixed(0, 4) + fixed(4, 4) + fixed(2, 4),
       "restart does not point to an entry", {}},
      {"restart inside an entry", a + a + fixed(0, 4) + fixed(2, 4) + fixed(2, 4),
       "restart does not point to an entry", {}},
      {"shared key at a restart", a + sharedA + fixed(0, 4) + fixed(4, 4) + fixed(2, 4), "shared restart key", {}},
      {"shares more than the previous key", std::string("\x02\x01\x00", 3) + "b" + fixed(0, 4) + fixed(1, 4),
       "invalid prefix-compressed entry", {}},
      {"key runs past the entries", std::string("\x00\x05\x00", 3) + "ab" + fixed(0, 4) + fixed(1, 4),
       "invalid prefix-compressed entry", {}},
      {"value runs past the entries", std::string("\x00\x01\x05", 3) + "ab" + fixed(0, 4) + fixed(1, 4),
       "invalid prefix-compressed entry", {}},
      {"key over 64 KiB", varint(0) + varint(65537) + varint(0) + std::string(65537, 'k') + fixed(0, 4) + fixed(1, 4),
       "invalid prefix-compressed entry", {}},
      {"length cut off", std::string("\x00\x80", 2) + fixed(0, 4) + fixed(1, 4), "truncated varint", {}},
      {"a million and one entries", std::string(3 * 1000001, '\0') + fixed(0, 4) + fixed(1, 4),
       "block entry limit", {}},
  };
  for (const Case& c : cases) {
    // Starts empty for each row, so nothing from an earlier block can satisfy the comparison.
    Entries got;
    EXPECT_EQ(errorOf([&] { got = decoded(c.contents); }), refusal(c.error)) << c.name;
    // For a refused block the row's entries are mere filler, so they are not compared.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.entries) << c.name;
    }
  }
  // What rebuilding the keys costs: every whole key, shared bytes included.
  EXPECT_EQ(BlockEntries(blockContents(three, 2)).keyBytes(), 5u + 7u + 6u);
  // One first key and three repeats, each counted at its whole 65536 bytes although the shared
  // prefix is stored once: 262144 in total.
  EXPECT_EQ(BlockEntries(prefixBombContents(65536, 3)).keyBytes(), 4u * 65536u);
}

TEST(LegacySnappy, DecodesEveryElementFormAndRefusesBadStreams) {
  struct Case {
    const char* name;
    std::string compressed;
    std::string error;
    std::string output;
  };
  // Ten bytes, matching the announced length 0x0a in the rows that use it; a literal stores its
  // length minus one, hence the 0x09 there.
  const std::string digits = "0123456789";
  // The first byte announces the output length. In the first row 0x0b is 11: tag 0x00 gives one
  // literal byte, and 0x19 gives a copy of 6 + 4 = 10 bytes. In the second, 0x0c gives 4 literal
  // bytes, 0x1e copies 8 and 0x06 copies 2, which makes 14. In "copy past the announced length" 1
  // literal and 4 copied bytes exceed the announced 3. 67108865 is 64 MiB plus one byte.
  const std::vector<Case> cases = {
      // One literal byte, then a copy of offset 1 and length 10 (tag 01).
      {"copy repeating one byte", std::string("\x0b\x00" "a\x19\x01", 5), "", std::string(11, 'a')},
      // A copy with a 2-byte offset (tag 10) and one with a 4-byte offset (tag 11).
      {"two-byte offset", std::string("\x0e\x0c" "abcd" "\x1e\x04\x00" "\x06\x04\x00", 12), "", "abcdabcdabcdab"},
      {"four-byte offset", std::string("\x08\x0c" "abcd" "\x0f\x04\x00\x00\x00", 11), "", "abcdabcd"},
      // Literal lengths in 1 (tag 0xF0) and 4 (tag 0xFC) further bytes.
      {"literal length in one byte", std::string("\x0a\xf0\x09", 3) + digits, "", digits},
      {"literal length in four bytes", std::string("\x0a\xfc\x09\x00\x00\x00", 6) + digits, "", digits},
      {"empty", std::string("\x00", 1), "", ""},
      {"announces 10, decodes 9", "\x0a\x20" "123456789", "invalid Snappy block", ""},
      {"literal past the announced length", "\x0a\x28" + digits + "x", "invalid Snappy block", ""},
      {"copy with offset 0", std::string("\x05\x00" "a\x01\x00", 5), "invalid Snappy block", ""},
      {"copy reaching before the output", std::string("\x05\x00" "a\x01\x02", 5), "invalid Snappy block", ""},
      {"copy past the announced length", std::string("\x03\x00" "a\x01\x01", 5), "invalid Snappy block", ""},
      {"tag cut off", std::string("\x0a\xf0", 2), "invalid Snappy block", ""},
      {"announces more than 64 MiB", varint(67108865), "Snappy expansion limit", ""},
      {"length cut off", "\x80", "truncated varint", ""},
      // LevelDB's ten-byte varint form is legal for it, but libsnappy reads
      // at most five bytes of length.
      {"ten-byte length", std::string("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00\x00" "a", 12),
       "invalid Snappy block", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(errorOf([&] { out = snappyUncompress(c.compressed); }), refusal(c.error)) << c.name;
    // The output counts only for streams that must decode; a refused row carries an empty
    // placeholder.
    if (c.error.empty()) {
      EXPECT_EQ(out, c.output) << c.name;
    }
  }

  // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  // The sizes run from a single byte to inputs longer than the 64 KiB fragments in which Snappy
  // compresses.
  for (std::size_t size : {1u, 1000u, 70000u, 300000u}) {
    std::string input(size, '\0');
    // One random byte followed by two fixed ones, so the input is neither constant nor pure noise.
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>(i % 3 == 0 ? random() : 'r');
    std::string compressed;
    snappy::Compress(input.data(), input.size(), &compressed);
    EXPECT_EQ(snappyUncompress(compressed), input);
  }
}

// A table of one data block made by prefixBombContents with 64 KiB keys.
std::string prefixBombTable(std::size_t repeats) {
  const std::string contents = prefixBombContents(65536, repeats);
  // The handle gives the size of the contents alone; storedBlock appends a five-byte trailer that
  // a handle does not count.
  return tableOf(storedBlock(contents), {{"a", handle(0, contents.size())}});
}

// Records every put as it arrives.
struct Recorder : PutSink {
  Entries puts;  // user key -> value, or "<deleted>"
  // Runs parallel to puts: the same index belongs to the same record.
  std::vector<std::uint64_t> sequences;
  // A missing value means a deletion and is recorded as a marker, which keeps it apart from a put
  // with an empty value.
  void put(std::string_view key, std::optional<std::string_view> value, std::uint64_t sequence) override {
    puts.emplace_back(std::string(key), value ? std::string(*value) : "<deleted>");
    sequences.push_back(sequence);
  }
};

TEST(LegacyTable, ReadsHandMadeTablesAndRefusesEachDefect) {
  // The arguments are user key, sequence and type, where 1 is a value and 0 a deletion. A deletion
  // must have an empty value, as a later case shows.
  const Entries block1 = {{internalKey("a", 5, 1), "one"}, {internalKey("b", 6, 0), ""}};
  const Entries block2 = {{internalKey("c", 7, 1), "three"}};
  // Two data blocks make the reader follow more than one index entry, and the records must come
  // out in order across the border.
  const std::string good = table({block1, block2});
  Recorder r;
  readTable(good, r);
  EXPECT_EQ(r.puts, (Entries{{"a", "one"}, {"b", "<deleted>"}, {"c", "three"}}));
  EXPECT_EQ(r.sequences, (std::vector<std::uint64_t>{5, 6, 7}));

  // Keeps the blocks of the good table and replaces just its 48-byte footer, so a case differs
  // from a readable table in the handles alone.
  auto withFooter = [&](std::string_view handles) {
    return good.substr(0, good.size() - 48) + footer(handles);
  };
  // The first 40 footer bytes hold the two handles and their padding; the last 8 are the magic.
  auto footerHandles = [&](std::string_view table) { return std::string(table.substr(table.size() - 48, 40)); };
  // The same handles in four ten-byte varints end exactly at footer byte 40.
  const std::string goodHandles = footerHandles(good);
  std::string padded;
  {
    legacy::Cursor in(goodHandles);
    // Two handles of offset and size make four numbers, and four times ten bytes fill the 40 bytes
    // with no padding left.
    for (int i = 0; i < 4; ++i) {
      std::uint64_t v = in.varint();
      std::string wide;
      // Nine bytes carry 63 bits with the continuation bit set, which leaves at most one bit for
      // the last byte. The value 5 becomes 0x85, eight times 0x80, then 0x00.
      for (int k = 0; k < 9; ++k, v >>= 7) wide.push_back(static_cast<char>((v & 0x7f) | 0x80));
      wide.push_back(static_cast<char>(v));
      padded += wide;
    }
  }
  std::string metaHandle;
  {
    legacy::Cursor in(goodHandles);
    // Read into a variable first: two varint() calls as arguments of one call could run in either
    // order and swap offset and size.
    const std::uint64_t offset = in.varint();
    metaHandle = handle(offset, in.varint());
  }
  std::string dirtyPadding = good;
  // The last 8 bytes are the magic, so the ninth from the end is footer byte 39, the last one of
  // the padding.
  dirtyPadding[dirtyPadding.size() - 9] = 1;
  std::string badMagic = good;
  badMagic.back() ^= 1;
  std::string badChecksum = good;
  // Bytes 0 to 2 are the first entry's lengths, so byte 3 belongs to its key. The block still
  // parses after the flip, and the checksum is what must reveal it.
  badChecksum[3] ^= 1;

  // One data block, stored plain and Snappy-compressed, and its index value.
  const std::string block1Contents = blockContents(block1);
  // The size leaves out the trailer, as LevelDB handles do.
  const std::string indexFor = handle(0, block1Contents.size());
  const std::string data1 = storedBlock(block1Contents);
  // The trailer must name compression type 1, or the reader would take the compressed bytes for
  // plain contents.
  const std::string snappyData1 = [&] {
    std::string compressed;
    snappy::Compress(block1Contents.data(), block1Contents.size(), &compressed);
    return storedBlock(compressed, 1);
  }();

  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // A footer is 48 bytes, so 47 is one too few. For the index block past the footer, the good
  // metaindex handle is kept and the index handle starts exactly where the footer does. The key
  // "1234567" has 7 bytes, one less than the 8 that hold sequence and type.
  const std::vector<Case> cases = {
      {"handles ending at footer byte 40", withFooter(padded), ""},
      {"snappy data block", tableOf(snappyData1, {{"a", handle(0, snappyData1.size() - 5)}}), ""},
      {"shorter than a footer", good.substr(good.size() - 47), "truncated table footer"},
      {"non-zero footer padding", dirtyPadding, "invalid footer padding"},
      {"wrong magic", badMagic, "invalid table magic"},
      {"data block checksum", badChecksum, "table checksum mismatch"},
      {"data block trailer past the index", tableOf(data1, {{"a", handle(0, block1Contents.size() + 14)}}),
       "block handle outside table"},
      {"data block larger than 64 MiB", tableOf(data1, {{"a", handle(0, 67108865)}}),
       "block handle outside table"},
      {"index block past the footer", withFooter(metaHandle + handle(good.size() - 48, 1)),
       "block handle outside table"},
      {"two entries naming one block", tableOf(data1, {{"a", indexFor}, {"b", indexFor}}),
       "ambiguous data block handle"},
      {"index value with a further byte", tableOf(data1, {{"a", indexFor + "x"}}),
       "ambiguous data block handle"},
      {"compression type 2", tableOf(storedBlock(block1Contents, 2), {{"a", indexFor}}),
       "unsupported table compression"},
      {"short internal key", table({{{"1234567", "v"}}}), "short internal key"},
      {"deletion carrying a value", table({{{internalKey("a", 1, 0), "v"}}}), "unsupported table record"},
      {"value type 2", table({{{internalKey("a", 1, 2), "v"}}}), "unsupported table record"},
      // 100 KB of file whose keys would take 1.3 GB when rebuilt.
      {"keys sharing 64 KiB each", prefixBombTable(20000), "table expansion limit"},
  };
  for (const Case& c : cases) {
    // A new sink for each case; this loop compares errors, while the records of a readable table
    // are checked above.
    Recorder sink;
    EXPECT_EQ(errorOf([&] { readTable(c.file, sink); }), refusal(c.error)) << c.name;
  }
}

TEST(LegacyTable, KeysSharingLongPrefixesStayWithinASmallMemoryBound) {
  // Within 64 MiB: a block whose keys would take 1.3 GB is refused before
  // any key is built, and one whose keys take 250 MiB, inside the table's
  // budget, is read one key at a time.
  constexpr std::uint64_t kRoom = 64ull << 20;
  struct Case {
    const char* name;
    // Each repeat costs one 64 KiB key when rebuilt: 20000 make about 1.3 GB and 4000 make 250
    // MiB. Both exceed kRoom, so holding the keys together would fail in either case.
    std::size_t repeats;
    std::string error;
  };
  for (const Case& c : {Case{"far past the budget", 20000, "table expansion limit"},
                        Case{"just inside the budget", 4000, ""}}) {
    // Made before the limited call, so the callback's own work is just reading.
    const std::string file = prefixBombTable(c.repeats);
    EXPECT_EQ(mb::test::textWithinAddressSpace(kRoom,
                                               [&] {
                                                 // Discards its input. A Recorder would keep the 250
                                                 // MiB of keys and break the bound by itself.
                                                 struct : PutSink {
                                                   void put(std::string_view, std::optional<std::string_view>,
                                                            std::uint64_t) override {}
                                                 } ignore;
                                                 // The outcome has to leave the limited call as text,
                                                 // so the refusal is turned into its message here.
                                                 return errorOf([&] { readTable(file, ignore); });
                                               }),
              refusal(c.error))
        << c.name;
  }
}

TEST(LegacyTable, ReadsTablesWrittenByLevelDbUnderEveryOptionSet) {
  Entries entries;
  std::mt19937 random(3);
  for (int i = 0; i < 600; ++i) {
    char key[16];
    // Zero padding makes byte order equal numeric order, and TableBuilder needs its keys in
    // ascending order. A key has 9 characters, which the comparison below relies on.
    std::snprintf(key, sizeof key, "key-%05d", i);
    // Up to 299 copies of one letter compress well; the random digits added to every seventh value
    // compress less.
    std::string value(random() % 300, static_cast<char>('a' + i % 26));
    if (i % 7 == 0) value += std::to_string(random());
    // Every eleventh entry, beginning with the first, is a deletion and gets an empty value, since
    // a deletion carrying a value is refused.
    entries.emplace_back(fixture::internalKey(key, 1000 + i, i % 11 != 0), i % 11 != 0 ? value : "");
  }
  // Two choices for each of four options give 16 tables from the same entries, and the reader must
  // deliver the same records from each.
  for (bool snappy : {true, false}) {
    for (std::size_t blockSize : {256u, 4096u}) {
      // An interval of 1 stores every key whole, while 16 makes the reader rebuild keys from
      // shared prefixes.
      for (int restart : {1, 16}) {
        for (int bloom : {0, 10}) {
          fixture::DatabaseOptions options;
          options.snappy = snappy;
          options.blockSize = blockSize;
          options.restartInterval = restart;
          options.bloomBitsPerKey = bloom;
          Recorder r;
          readTable(fixture::buildTable(entries, options), r);
          // Must stop the test on a mismatch, because the loop below indexes r.puts and
          // r.sequences by the entry number.
          ASSERT_EQ(r.puts.size(), entries.size());
          for (std::size_t i = 0; i < entries.size(); ++i) {
            // The entries hold internal keys but the sink receives user keys, so the eight bytes
            // of sequence and type are cut off.
            EXPECT_EQ(r.puts[i].first, entries[i].first.substr(0, 9));
            EXPECT_EQ(r.puts[i].second, i % 11 != 0 ? entries[i].second : "<deleted>");
            EXPECT_EQ(r.sequences[i], 1000 + i);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mb::legacy
