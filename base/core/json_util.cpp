#include "base/core/json_util.h"

#include <cmath>

#include "base/core/app_error.h"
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

}  // namespace

Json parseJsonValue(std::string_view bytes) {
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

Json parseJson(std::string_view bytes) {
  Json result = parseJsonValue(bytes);
  if (!(result.is_object() || result.is_array())) throw JsonSyntaxError();
  return result;
}

Json jsonObject(std::string_view bytes, std::size_t maximum) {
  if (bytes.size() > maximum) throw AppError(kOversizeMessage);
  Json value = parseJson(bytes);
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
