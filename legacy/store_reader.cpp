#include "legacy/store_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "base/core/app_error.h"
#include "base/core/regex.h"
#include "base/core/unicode.h"
#include "base/core/unique_fd.h"
#include "legacy/chromium_text.h"
#include "legacy/live_keys.h"
#include "legacy/log_format.h"
#include "legacy/offline_files.h"
#include "legacy/refusal.h"
#include "legacy/table_format.h"

namespace mb::legacy {
namespace {

// CURRENT holds one manifest name and a line feed.
constexpr std::uint64_t kMaxCurrentBytes = 128;
// Manifests, tables and logs alike; LevelDB rolls each over far sooner.
constexpr std::uint64_t kMaxFileBytes = 67108864;
// A database keeps one or two logs; the cap bounds the files one read loads.
constexpr std::size_t kMaxLogs = 256;

constexpr const char* kComparator = "leveldb.BytewiseComparator";
constexpr const char* kManifestPattern = "^MANIFEST-[0-9]{1,20}$";
constexpr const char* kLogPattern = "^[0-9]{1,20}\\.log$";

// LevelDB and Chromium hold an fcntl write lock on LOCK while the database
// is open. Asking with F_GETLK sees another process's lock without taking
// or writing anything.
bool heldByAnotherProgram(const std::filesystem::path& directory) {
  UniqueFd fd(::open((directory / "LOCK").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "LOCK");
  }
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &query) != 0) throw std::system_error(errno, std::generic_category(), "LOCK");
  return query.l_type != F_UNLCK;
}

// The manifest's name from CURRENT's bytes: UTF-8 ending in a line feed
// (a CR LF ending is one line break of its own, so it is refused too).
std::string manifestName(const std::string& current) {
  if (!isValidUtf8(current) || !current.ends_with('\n') || current.ends_with("\r\n")) refuse("invalid CURRENT");
  std::string name = current.substr(0, current.size() - 1);
  if (!matches(name, kManifestPattern)) refuse("invalid manifest name");
  return name;
}

TableInventory readManifest(OfflineFiles& files, const std::string& name) {
  const LogRecords records = splitLog(files.load(name, kMaxFileBytes), /*allowIncompleteTail=*/false);
  if (records.values.empty()) refuse("empty manifest");
  TableInventory inventory;
  for (const std::string& record : records.values) applyEdit(record, inventory);
  if (inventory.comparator != kComparator || !inventory.logNumber || !inventory.lastSequence ||
      *inventory.lastSequence >= kSequenceLimit || inventory.files.size() > kMaxTables) {
    refuse("unsupported manifest state");
  }
  return inventory;
}

void readTables(OfflineFiles& files, const TableInventory& inventory, PutSink& sink) {
  for (const auto& [number, table] : inventory.files) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "%06llu", static_cast<unsigned long long>(number));
    const std::string ldb = std::string(stem) + ".ldb";
    const std::string sst = std::string(stem) + ".sst";
    const bool hasLdb = files.names().count(ldb) != 0;
    const bool hasSst = files.names().count(sst) != 0;
    if (hasLdb && hasSst) refuse("ambiguous table file");
    if (!hasLdb && !hasSst) refuse("missing active table");
    const std::string bytes = files.load(hasLdb ? ldb : sst, kMaxFileBytes);
    if (bytes.size() != table.size) refuse("table size changed");
    readTable(bytes, sink);
  }
}

// The write-ahead logs still needed, by ascending number: every log from the
// manifest's log number on, and the previous log.
std::vector<std::pair<std::uint64_t, std::string>> selectLogs(const OfflineFiles& files,
                                                              const TableInventory& inventory) {
  std::vector<std::pair<std::uint64_t, std::string>> logs;
  for (const std::string& name : files.names()) {
    if (!matches(name, kLogPattern)) continue;
    std::uint64_t number = 0;
    const auto digits = name.find('.');
    const auto [end, error] = std::from_chars(name.data(), name.data() + digits, number);
    if (error != std::errc() || end != name.data() + digits) continue;  // beyond 64 bits
    if (number >= *inventory.logNumber || number == inventory.previousLogNumber) logs.emplace_back(number, name);
  }
  std::sort(logs.begin(), logs.end());
  if (logs.size() > kMaxLogs) refuse("log file limit");
  if (*inventory.logNumber != 0 &&
      std::none_of(logs.begin(), logs.end(), [&](const auto& log) { return log.first == *inventory.logNumber; })) {
    refuse("log file limit");
  }
  return logs;
}

// The decoded texts of the known names; one name stored in both encodings
// must hold one text.
std::map<std::string, std::string> decodeValues(const LiveKeys& keys) {
  std::map<std::string, std::string> values;
  for (const auto& [key, entry] : keys.entries()) {
    if (key.compare(0, kDataPrefix.size(), kDataPrefix) != 0) continue;
    const std::string name = decodeText(std::string_view(key).substr(kDataPrefix.size()));
    if (!isKnownName(name) || !entry.value) continue;
    std::string text = decodeText(*entry.value);
    const auto [it, inserted] = values.emplace(name, text);
    if (!inserted && it->second != text) refuse("ambiguous encoded key aliases");
  }
  return values;
}

}  // namespace

LegacySnapshot readStore(const std::filesystem::path& directory, ReadPhases* phases) {
  if (heldByAnotherProgram(directory)) throw AppError(kOldAppRunning);
  OfflineFiles files(directory);
  const std::string manifest = manifestName(files.load("CURRENT", kMaxCurrentBytes));
  const TableInventory inventory = readManifest(files, manifest);

  LiveKeys keys;
  readTables(files, inventory, keys);

  LegacySnapshot snapshot;
  for (const auto& [number, name] : selectLogs(files, inventory)) {
    const LogRecords records = splitLog(files.load(name, kMaxFileBytes), /*allowIncompleteTail=*/true);
    if (records.incomplete) {
      snapshot.warnings.push_back("An incomplete trailing write in " + name +
                                  " was ignored; only complete checksum-valid writes were recovered.");
    }
    for (const std::string& record : records.values) decodeBatch(record, keys);
  }

  const auto version = keys.entries().find(kVersionKey);
  if (version == keys.entries().end() || version->second.value != kSupportedVersion) {
    refuse("unsupported Chromium localStorage version");
  }
  snapshot.values = decodeValues(keys);

  if (phases != nullptr) phases->beforeVerify();
  files.verifyUnchanged();
  return snapshot;
}

}  // namespace mb::legacy
