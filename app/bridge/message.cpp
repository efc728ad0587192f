#include "app/bridge/message.h"

#include <algorithm>

#include "base/core/app_error.h"
#include "base/core/unicode.h"

namespace mb::bridge {
namespace {

// The script; throws writeJson's sentence when the object cannot be written
// as JSON.
std::string wrap(std::string_view function, const Json& object) {
  std::string script(function);
  script += '(';
  script += writeJson(object);
  script += ')';
  return script;
}

std::optional<std::string> wrapOrNothing(std::string_view function, const Json& object) {
  try {
    return wrap(function, object);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// The id's text form when a request with it may start now: a valid id, a
// place below the in-flight limit, and no request with the same id in
// flight.
std::optional<std::string> admittedId(const Json& id, const std::set<std::string>& pending) {
  std::optional<std::string> idText = idTextForm(id);
  if (!idText) return std::nullopt;
  // Checked before inserting, so the request after the 64th is dropped.
  if (pending.size() >= kMaxPending) return std::nullopt;
  if (pending.count(*idText) != 0) return std::nullopt;
  return idText;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the `\uXXXX` escape at `at`, or -1 when none starts
// there.
long escapedUnit(std::string_view json, std::size_t at) {
  if (at > json.size() || json.size() - at < 6 || json[at] != '\\' || json[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(json[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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

Json parsePageJson(std::string_view json) { return parseJsonValue(replaceLoneSurrogates(json)); }

std::optional<std::string> idTextForm(const Json& id) {
  switch (id.type()) {
    case Json::value_t::string:
      return id.get<std::string>();
    case Json::value_t::boolean:
      // The page's Booleans stand for the numbers 1 and 0 here.
      return id.get<bool>() ? "1" : "0";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      if (!isWritableJson(id)) return std::nullopt;
      return id.dump();
    default:
      return std::nullopt;
  }
}

std::optional<Request> acceptMessage(const Json& body, const std::set<std::string>& pending) {
  if (!body.is_object()) return std::nullopt;
  const Json* id = member(body, "id");
  if (id == nullptr) return std::nullopt;
  const std::string* method = stringMember(body, "method");
  if (method == nullptr || method->size() > kMaxMethodBytes) return std::nullopt;
  std::optional<std::string> idText = admittedId(*id, pending);
  if (!idText) return std::nullopt;
  const Json* args = member(body, "args");
  return Request{*id, std::move(*idText), *method,
                 (args != nullptr && args->is_object()) ? *args : Json::object()};
}

std::optional<std::string> acceptUnreadable(const Json& id, const std::set<std::string>& pending) {
  return admittedId(id, pending);
}

std::optional<std::string> successReply(const Json& id, const Json& result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["result"] = result;
  try {
    return wrap("window.nativeReply", reply);
  } catch (const AppError& error) {
    // The page still learns that its request ended.
    return failureReply(id, error.message());
  }
}

std::optional<std::string> failureReply(const Json& id, std::string_view error) {
  Json reply = Json::object();
  reply["error"] = replaceInvalidUtf8(error);
  reply["id"] = id;
  return wrapOrNothing("window.nativeReply", reply);
}

std::optional<std::string> eventScript(std::string_view name, const Json& value) {
  Json event = Json::object();
  event["name"] = std::string(name);
  event["value"] = value;
  return wrapOrNothing("window.nativeEvent", event);
}

}  // namespace mb::bridge
