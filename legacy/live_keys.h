// The live key map that every write found in tables and logs reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/log_format.h"

namespace mb::legacy {

// Keeps the newest write of each key the filter keeps (keepsKey). The
// newest sequence number wins whatever order tables and logs are visited
// in, so only the first refusal depends on that order.
class LiveKeys : public PutSink {
 public:
  // Far above the writes of any real localStorage database; a bound on the
  // work a hostile one can cause.
  static constexpr std::uint64_t kMaxPuts = 2000000;

  struct Entry {
    std::uint64_t sequence = 0;
    std::optional<std::string> value;  // nullopt: deleted
  };

  void put(std::string_view key, std::optional<std::string_view> value, std::uint64_t sequence) override;

  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  std::uint64_t puts_ = 0;  // every call, kept or dropped
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace mb::legacy
