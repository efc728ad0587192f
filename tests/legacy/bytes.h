// Hand-made LevelDB bytes for the old-data reader's table tests: log
// records, version edits, write batches, blocks and tables, each with real
// checksums so that exactly one chosen defect remains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/checksum.h"

namespace mb::legacy::test {

inline std::string fixed(std::uint64_t value, unsigned width) {
  std::string out;
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

inline std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string lengthPrefixed(std::string_view bytes) { return varint(bytes.size()) + std::string(bytes); }

// One physical log record: header with a valid checksum, then the payload.
inline std::string physical(std::uint8_t type, std::string_view payload) {
  const std::string typeByte(1, static_cast<char>(type));
  return fixed(maskedChecksum(typeByte, payload), 4) + fixed(payload.size(), 2) + typeByte + std::string(payload);
}

// A log file as LevelDB's writer lays it out: records fragmented at block
// boundaries, block tails under 7 bytes zero-filled.
inline std::string logFile(const std::vector<std::string>& records) {
  constexpr std::size_t kBlock = 32768;
  std::string out;
  for (const std::string& record : records) {
    std::string_view left = record;
    bool begin = true;
    do {
      const std::size_t leftover = kBlock - out.size() % kBlock;
      if (leftover < 7) {
        out.append(leftover, '\0');
        continue;
      }
      const std::size_t room = leftover - 7;
      const std::size_t n = std::min(room, left.size());
      const bool end = n == left.size();
      const std::uint8_t type = begin && end ? 1 : begin ? 2 : end ? 4 : 3;
      out += physical(type, left.substr(0, n));
      left.remove_prefix(n);
      begin = false;
      if (end) break;
    } while (true);
  }
  return out;
}

// A write batch; each write is {key, value} or, with isValue false, a deletion.
struct Write {
  std::string key;
  std::string value;
  bool isValue = true;
};
inline std::string batch(std::uint64_t sequence, const std::vector<Write>& writes) {
  std::string out = fixed(sequence, 8) + fixed(writes.size(), 4);
  for (const Write& w : writes) {
    out.push_back(w.isValue ? 1 : 0);
    out += lengthPrefixed(w.key);
    if (w.isValue) out += lengthPrefixed(w.value);
  }
  return out;
}

// Block contents: prefix-compressed entries (a restart every `interval`
// entries) and the restart array.
inline std::string blockContents(const std::vector<std::pair<std::string, std::string>>& entries,
                                 std::size_t interval = 16) {
  std::string out;
  std::vector<std::uint32_t> restarts;
  std::string previous;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = entries[i];
    std::size_t shared = 0;
    if (i % interval == 0) {
      restarts.push_back(static_cast<std::uint32_t>(out.size()));
    } else {
      while (shared < key.size() && shared < previous.size() && key[shared] == previous[shared]) ++shared;
    }
    out += varint(shared) + varint(key.size() - shared) + varint(value.size()) + key.substr(shared) + value;
    previous = key;
  }
  if (restarts.empty()) restarts.push_back(0);
  for (std::uint32_t r : restarts) out += fixed(r, 4);
  return out + fixed(restarts.size(), 4);
}

// A block as stored: contents, compression type, masked checksum.
inline std::string storedBlock(std::string_view contents, std::uint8_t type = 0) {
  const std::string typeByte(1, static_cast<char>(type));
  return std::string(contents) + typeByte + fixed(maskedChecksum(contents, typeByte), 4);
}

inline std::string handle(std::uint64_t offset, std::uint64_t size) { return varint(offset) + varint(size); }

inline std::string footer(std::string_view handles) {
  std::string out(handles);
  out.resize(40, '\0');
  return out + fixed(0xdb4775248b80fb57ull, 8);
}

// A table of the given stored data blocks and index entries (a separator
// key and a handle each), with an empty metaindex.
inline std::string tableOf(std::string_view dataBlocks,
                           const std::vector<std::pair<std::string, std::string>>& index) {
  std::string out(dataBlocks);
  const std::string meta = blockContents({});
  const std::string metaHandle = handle(out.size(), meta.size());
  out += storedBlock(meta);
  const std::string indexContents = blockContents(index, 1);
  const std::string indexHandle = handle(out.size(), indexContents.size());
  out += storedBlock(indexContents);
  return out + footer(metaHandle + indexHandle);
}

// A table of one data block per list of entries, each an internal key and
// its value.
inline std::string table(const std::vector<std::vector<std::pair<std::string, std::string>>>& blocks) {
  std::string data;
  std::vector<std::pair<std::string, std::string>> index;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string contents = blockContents(blocks[i]);
    index.emplace_back(std::string(1, static_cast<char>('a' + i)), handle(data.size(), contents.size()));
    data += storedBlock(contents);
  }
  return tableOf(data, index);
}

// The contents of a block whose first entry has a key of `keyBytes` bytes
// and whose `repeats` further entries each share all of it in five bytes:
// every entry stands for the whole key, so the block expands into `repeats`
// times `keyBytes` of keys. The key is an internal key of a value.
inline std::string prefixBombContents(std::size_t keyBytes, std::size_t repeats) {
  std::string key(keyBytes - 8, 'k');
  key += fixed(1ull << 8 | 1, 8);
  std::string out = varint(0) + varint(key.size()) + varint(0) + key;
  const std::string repeat = varint(key.size()) + varint(0) + varint(0);
  for (std::size_t i = 0; i < repeats; ++i) out += repeat;
  return out + fixed(0, 4) + fixed(1, 4);
}

// The key of a localStorage entry of the earlier build's page, its name
// in Latin-1.
inline std::string dataKey(std::string_view name) { return std::string("_file://\0\x01", 10) + std::string(name); }

inline std::string internalKey(std::string_view userKey, std::uint64_t sequence, std::uint8_t type) {
  return std::string(userKey) + fixed(sequence << 8 | type, 8);
}

}  // namespace mb::legacy::test
