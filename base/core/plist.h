// A strict reader of XML property lists (Info.plist).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/core/json_util.h"

namespace mb {

// Property lists larger than this are refused: a bundle's Info.plist is a
// few kilobytes, and the reader holds the whole file in memory.
inline constexpr std::size_t kMaxPlistBytes = 1 << 20;

// Parses an XML property list into JSON: dict -> object, array -> array,
// string/date -> string, integer -> integer, real -> number, true/false ->
// Boolean, data -> its base64 text. Never loads a DTD, an entity or anything
// from the network; a document type with an internal subset, unknown
// elements, duplicate keys or nesting beyond kJsonMaxDepth are refused with
// AppError "The property list is not valid.".
Json parsePlist(std::string_view bytes);

// Reads and parses a property-list file of at most kMaxPlistBytes.
Json readPlistFile(const std::filesystem::path& file);

}  // namespace mb
