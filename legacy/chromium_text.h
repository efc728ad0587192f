// Chromium's localStorage encodings: the keys of one origin's entries and
// the texts they hold.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace mb::legacy {

// The schema version's key; its value must be the one byte "1".
inline constexpr std::string_view kVersionKey = "VERSION";
inline constexpr std::string_view kSupportedVersion = "1";
// Every entry of the earlier build's page (a file:// origin) has a key of
// "_file://", one zero byte, then the entry's name as an encoded text.
inline constexpr std::string_view kDataPrefix{"_file://\0", 9};

// The entries the earlier build kept; nothing else is imported.
inline constexpr std::array<std::string_view, 6> kKnownNames = {
    "marrowby:schedule", "marrowby:progress",  "marrowby:todos",
    "marrowby:settings", "marrowby:vpn-node", "marrowby:vpn-source"};

bool isKnownName(std::string_view name);

// Decodes an encoded text (a prefix byte, then 0: UTF-16LE code units, or
// 1: Latin-1 bytes) into UTF-8. Refuses an empty text, an odd UTF-16
// length, an unpaired surrogate and any other prefix.
std::string decodeText(std::string_view encoded);

// The reader's key filter: keeps "VERSION" and the known names of the data
// prefix; drops everything else. Every name under the data prefix is
// decoded, so a damaged one refuses the read even when it would be dropped.
bool keepsKey(std::string_view key);

}  // namespace mb::legacy
