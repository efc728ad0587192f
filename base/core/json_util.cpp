#include "base/core/json_util.h"

#include <algorithm>
#include <cmath>

#include "base/core/app_error.h"
#include "base/core/ascii.h"
#include "base/core/unicode.h"

namespace mb {
namespace {

constexpr const char* kOversizeMessage = "The response is too large or has an unexpected format.";

bool writableAt(const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      if (depth >= kJsonMaxDepth) return false;
      if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
          if (!isValidUtf8(key) || !writableAt(item, depth + 1)) return false;
        }
      } else {
        for (const auto& item : value) {
          if (!writableAt(item, depth + 1)) return false;
        }
      }
      return true;
    case Json::value_t::string:
      return isValidUtf8(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

// Accepts well-formed JSON whose containers nest at most kJsonMaxDepth deep.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() { return depth_++ < kJsonMaxDepth; }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;  // containers open around the current token
};

// The UTF-16 unit of the `\uXXXX` escape at `at`, or -1 when none starts
// there.
long escapedUnit(std::string_view json, std::size_t at) {
  if (at > json.size() || json.size() - at < 6 || json[at] != '\\' || json[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = asciiHexValue(json[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

Json parseStrictValue(std::string_view bytes) {
  // The parser takes a NUL byte for the end of the input; a raw NUL is never
  // valid JSON (inside a string it must be escaped), so it is refused here
  // rather than letting trailing bytes after it pass unread.
  if (bytes.find('\0') != std::string_view::npos) throw JsonSyntaxError();
  // The depth is checked in a first pass that builds nothing, so a hostile
  // document cannot build a deep tree at all. (nlohmann's filtering parser
  // would do it in one pass, but it rescans the enclosing array at the end
  // of every object: quadratic in the length of a list of objects.)
  DepthCheck check;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &check)) throw JsonSyntaxError();
  Json result = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
  if (result.is_discarded()) throw JsonSyntaxError();
  return result;
}

}  // namespace

std::string replaceLoneSurrogates(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  for (std::size_t slash; (slash = json.find('\\', i)) != std::string_view::npos;) {
    out.append(json.substr(i, slash - i));
    i = slash;
    // An escape ends no earlier than the byte after its backslash, so the
    // `u` after an escaped backslash is text.
    const long unit = escapedUnit(json, i);
    std::size_t length = std::min<std::size_t>(2, json.size() - i);
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(json, i + 6))) {
      length = 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out += "\\ufffd";
      i += 6;
      continue;
    } else if (unit >= 0) {
      length = 6;
    }
    out.append(json.substr(i, length));
    i += length;
  }
  out.append(json.substr(i));
  return out;
}

Json parseJsonValue(std::string_view bytes, LoneSurrogates lone) {
  if (lone == LoneSurrogates::kReplace) return parseStrictValue(replaceLoneSurrogates(bytes));
  return parseStrictValue(bytes);
}

Json parseJson(std::string_view bytes, LoneSurrogates lone) {
  Json result = parseJsonValue(bytes, lone);
  if (!(result.is_object() || result.is_array())) throw JsonSyntaxError();
  return result;
}

Json jsonObject(std::string_view bytes, std::size_t maximum, LoneSurrogates lone) {
  if (bytes.size() > maximum) throw AppError(kOversizeMessage);
  Json value = parseJson(bytes, lone);
  if (!value.is_object()) throw AppError(kOversizeMessage);
  return value;
}

bool isWritableJson(const Json& value) { return writableAt(value, 0); }

std::string writeJson(const Json& value) {
  if (!isWritableJson(value)) throw AppError("Invalid JSON data.");
  try {
    return value.dump();
  } catch (const Json::exception&) {
    throw AppError("Invalid JSON data.");
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace mb
