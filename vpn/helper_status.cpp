#include "vpn/helper_status.h"

#include <limits>

namespace mb::vpn {
namespace {

constexpr HelperState kStates[] = {HelperState::starting, HelperState::connecting, HelperState::connected,
                                   HelperState::error, HelperState::stopped};

std::optional<std::string> text(const Json& object, const char* key) {
  const std::string* value = stringMember(object, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<bool> flag(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

// An integer member that fits T; anything else is absent.
template <typename T>
std::optional<T> integer(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = value->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
  if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

const char* stateWord(HelperState state) {
  switch (state) {
    case HelperState::starting: return "starting";
    case HelperState::connecting: return "connecting";
    case HelperState::connected: return "connected";
    case HelperState::error: return "error";
    case HelperState::stopped: return "stopped";
  }
  return "error";
}

std::optional<HelperState> stateFromWord(std::string_view word) {
  for (HelperState state : kStates) {
    if (word == stateWord(state)) return state;
  }
  return std::nullopt;
}

Json toJson(const HelperStatus& status) {
  Json json = Json::object();
  put(json, "pid", status.pid);
  if (status.state) json["state"] = stateWord(*status.state);
  put(json, "stage", status.stage);
  json["connected"] = status.connected;
  put(json, "networkActive", status.networkActive);
  json["probeAuthenticated"] = status.probeAuthenticated;
  put(json, "message", status.message);
  put(json, "interface", status.interface);
  put(json, "connectedAt", status.connectedAt);
  put(json, "latency", status.latency);
  if (status.fairUse) {
    Json fairUse{{"throttled", status.fairUse->throttled},
                 {"dayBytes", status.fairUse->dayBytes},
                 {"monthBytes", status.fairUse->monthBytes}};
    put(fairUse, "message", status.fairUse->message);
    json["fairUse"] = std::move(fairUse);
  }
  put(json, "failureStage", status.failureStage);
  put(json, "failureReason", status.failureReason);
  return json;
}

HelperStatus helperStatusFromJson(const Json& reply) {
  HelperStatus status;
  if (!reply.is_object()) return status;
  status.pid = integer<std::int32_t>(reply, "pid");
  if (const std::string* word = stringMember(reply, "state")) status.state = stateFromWord(*word);
  status.stage = text(reply, "stage");
  status.connected = flag(reply, "connected").value_or(false);
  status.networkActive = flag(reply, "networkActive");
  status.probeAuthenticated = flag(reply, "probeAuthenticated").value_or(false);
  status.message = text(reply, "message");
  status.interface = text(reply, "interface");
  status.connectedAt = text(reply, "connectedAt");
  status.latency = integer<std::int64_t>(reply, "latency");
  if (const Json* fairUse = member(reply, "fairUse"); fairUse != nullptr && fairUse->is_object()) {
    FairUseReport report;
    report.throttled = flag(*fairUse, "throttled").value_or(false);
    report.dayBytes = integer<std::uint64_t>(*fairUse, "dayBytes").value_or(0);
    report.monthBytes = integer<std::uint64_t>(*fairUse, "monthBytes").value_or(0);
    report.message = text(*fairUse, "message");
    status.fairUse = std::move(report);
  }
  status.failureStage = text(reply, "failureStage");
  status.failureReason = text(reply, "failureReason");
  return status;
}

}  // namespace mb::vpn
