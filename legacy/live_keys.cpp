#include "legacy/live_keys.h"

#include "legacy/chromium_text.h"
#include "legacy/refusal.h"

namespace mb::legacy {

void LiveKeys::put(std::string_view key, std::optional<std::string_view> value, std::uint64_t sequence) {
  if (++puts_ > kMaxPuts || sequence >= kSequenceLimit) refuse("record limit");
  if (!keepsKey(key)) return;

  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{sequence, value ? std::optional<std::string>(*value) : std::nullopt});
    return;
  }
  Entry& stored = it->second;
  if (sequence < stored.sequence) return;
  if (sequence == stored.sequence) {
    // One sequence number names one write: a second, different write with it
    // means the files contradict each other.
    if (stored.value.has_value() != value.has_value() || (value && *stored.value != *value)) {
      refuse("conflicting sequence numbers");
    }
    return;
  }
  stored = Entry{sequence, value ? std::optional<std::string>(*value) : std::nullopt};
}

}  // namespace mb::legacy
