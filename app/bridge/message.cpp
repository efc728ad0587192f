#include "app/bridge/message.h"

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

}  // namespace

Json parsePageJson(std::string_view json) { return parseJsonValue(json, LoneSurrogates::kReplace); }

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
