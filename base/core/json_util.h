// The one JSON wrapper: bounded, depth-limited parsing and checked writing.
//
// Every JSON value in the program is an nlohmann::json whose objects are
// std::map, so keys are written in byte order and '/' is never escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mb {

using Json = nlohmann::json;

// Nesting deeper than this is refused when reading and before writing;
// nlohmann's writer and copy recurse and would overflow the stack.
inline constexpr std::size_t kJsonMaxDepth = 512;

// How a reader takes the escape of a UTF-16 surrogate that is not half of a
// high-low pair (`"\ud83d"`), which JSON's grammar allows but which names no
// character.
enum class LoneSurrogates {
  kRefuse,   // JsonSyntaxError: our own files, which never hold one
  kReplace,  // read as U+FFFD: text another program wrote, which may have cut
             // a character in half at a count of UTF-16 units
};

// The JSON text with every escape of a UTF-16 surrogate that is not half of
// a high-low pair (`\ud800` alone, `\udc00` first, either at the end)
// written as `\ufffd`, the character that stands for invalid UTF-8 too.
// Pairs, escaped backslashes (`\\ud800` is text) and every other byte stay
// as they are; the text keeps its length.
std::string replaceLoneSurrogates(std::string_view json);

// Parses a JSON array or object. Text that is not JSON, a top-level scalar or
// nesting deeper than kJsonMaxDepth throws JsonSyntaxError.
Json parseJson(std::string_view bytes, LoneSurrogates lone = LoneSurrogates::kRefuse);

// Parses any JSON value, a top-level scalar included, with the same depth
// limit and the same JsonSyntaxError as parseJson.
Json parseJsonValue(std::string_view bytes, LoneSurrogates lone = LoneSurrogates::kRefuse);

// Parses at most `maximum` bytes as a JSON object. More bytes, or a top-level
// array, throws "The response is too large or has an unexpected format.";
// text that is not JSON throws JsonSyntaxError.
Json jsonObject(std::string_view bytes, std::size_t maximum, LoneSurrogates lone = LoneSurrogates::kRefuse);

// True when the value can be written: finite numbers, no binary values,
// valid UTF-8 in every string and key, nesting within kJsonMaxDepth.
bool isWritableJson(const Json& value);

// Writes the value compactly with sorted keys and bare slashes. A value that
// is not writable throws AppError "Invalid JSON data.".
std::string writeJson(const Json& value);

// Reads an optional member of an object: nullptr when `object` is not an
// object or lacks `key`.
const Json* member(const Json& object, std::string_view key);

// The member as a string, or nullptr when absent or not a string.
const std::string* stringMember(const Json& object, std::string_view key);

}  // namespace mb
