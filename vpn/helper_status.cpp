/*
 * Converts the helper's status to JSON and back, with one word function per enum serving both
 * directions. Writing looks up a value's word directly; reading walks a table of the enum's values
 * and compares each one's word with the text received. Empty optionals are left out when writing,
 * and what is missing, mistyped or unknown comes back empty or as a plain default when reading.
 * Keys are spelled separately in the writer and the reader, so a renamed or added member has to
 * change in both.
 */
#include "vpn/helper_status.h"

#include <limits>

namespace mb::vpn {
namespace {

// Reading finds only what these tables list: an enum value added to its word function but not here
// would be written, yet read back as absent.
constexpr HelperState kStates[] = {HelperState::starting, HelperState::connecting, HelperState::connected,
                                   HelperState::error, HelperState::stopped};
constexpr HelperStage kStages[] = {HelperStage::listener,    HelperStage::resolve,     HelperStage::proxyProbe,
                                   HelperStage::utun,        HelperStage::networkPlan, HelperStage::routedHttps,
                                   HelperStage::connected,   HelperStage::cleanup,     HelperStage::recovery};
constexpr FailureReason kReasons[] = {FailureReason::setup,       FailureReason::routedFetch,
                                      FailureReason::activePlan,  FailureReason::physicalNetwork,
                                      FailureReason::proxyHealth, FailureReason::proxyEscape,
                                      FailureReason::tunRead,     FailureReason::tunWrite};

// The value of `all` whose word is `word`; nothing for any other text.
template <typename Value, std::size_t N>
std::optional<Value> fromWord(const Value (&all)[N], const char* (*wordOf)(Value), std::string_view word) {
  // Asking wordOf for each entry keeps the words spelled in one place, so the two directions
  // cannot drift apart. The stage word "proxy-probe" fails against listener and resolve, then
  // matches the third entry.
  for (Value value : all) {
    if (word == wordOf(value)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const std::string* value = stringMember(object, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<bool> flag(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // Only a JSON true or false counts: 1 or the string "true" gives an empty result, which lets
  // callers tell absent from false.
  return value != nullptr && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

// An integer member that fits T; anything else is absent.
template <typename T>
std::optional<T> integer(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The JSON library keeps non-negative parsed integers as unsigned, so they are compared as
  // 64-bit unsigned values before the cast narrows them. For a 32-bit signed T, 2147483648 exceeds
  // 2147483647 and is absent.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  const auto v = value->get<std::int64_t>();
  // For an unsigned T the minimum is 0, so a byte count of -1 is absent instead of wrapping to a
  // huge number.
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
  // The v > 0 test keeps a negative value out of the unsigned cast, where -5 would look larger
  // than the maximum and be dropped.
  if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  // An empty optional adds no key at all, not a null.
  if (value) object[key] = *value;
}

// An enum member written as its word.
template <typename Value>
void put(Json& object, const char* key, const std::optional<Value>& value, const char* (*wordOf)(Value)) {
  if (value) object[key] = wordOf(*value);
}

// An enum member read from its word; any other text, or another type, is absent.
template <typename Value, std::size_t N>
std::optional<Value> wordMember(const Json& object, const char* key, const Value (&all)[N],
                                const char* (*wordOf)(Value)) {
  const std::string* text = stringMember(object, key);
  return text ? fromWord(all, wordOf, *text) : std::nullopt;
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
  // Reached only by a value outside the listed ones, such as one made by a cast; the switch has no
  // default, so a compiler can warn about a state left unhandled.
  return "error";
}

std::optional<HelperState> stateFromWord(std::string_view word) { return fromWord(kStates, stateWord, word); }

const char* stageWord(HelperStage stage) {
  switch (stage) {
    case HelperStage::listener: return "listener";
    case HelperStage::resolve: return "resolve";
    case HelperStage::proxyProbe: return "proxy-probe";
    case HelperStage::utun: return "utun";
    case HelperStage::networkPlan: return "network-plan";
    case HelperStage::routedHttps: return "routed-https";
    case HelperStage::connected: return "connected";
    case HelperStage::cleanup: return "cleanup";
    case HelperStage::recovery: return "recovery";
  }
  return "recovery";
}

std::optional<HelperStage> stageFromWord(std::string_view word) { return fromWord(kStages, stageWord, word); }

const char* reasonWord(FailureReason reason) {
  switch (reason) {
    case FailureReason::setup: return "setup";
    case FailureReason::routedFetch: return "routed-fetch";
    case FailureReason::activePlan: return "active-plan";
    case FailureReason::physicalNetwork: return "physical-network";
    case FailureReason::proxyHealth: return "proxy-health";
    case FailureReason::proxyEscape: return "proxy-escape";
    case FailureReason::tunRead: return "tun-read";
    case FailureReason::tunWrite: return "tun-write";
  }
  return "setup";
}

std::optional<FailureReason> reasonFromWord(std::string_view word) { return fromWord(kReasons, reasonWord, word); }

Json toJson(const HelperStatus& status) {
  Json json = Json::object();
  put(json, "pid", status.pid);
  put(json, "state", status.state, stateWord);
  put(json, "stage", status.stage, stageWord);
  // A plain bool, as probeAuthenticated is, so its key is written even when false, unlike the
  // optionals around it.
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
  put(json, "failureStage", status.failureStage, stageWord);
  put(json, "failureReason", status.failureReason, reasonWord);
  return json;
}

HelperStatus helperStatusFromJson(const Json& reply) {
  HelperStatus status;
  // The default status has its optionals empty and both flags false, so ready() is false for it.
  if (!reply.is_object()) return status;
  status.pid = integer<std::int32_t>(reply, "pid");
  status.state = wordMember(reply, "state", kStates, stateWord);
  status.stage = wordMember(reply, "stage", kStages, stageWord);
  status.connected = flag(reply, "connected").value_or(false);
  status.networkActive = flag(reply, "networkActive");
  status.probeAuthenticated = flag(reply, "probeAuthenticated").value_or(false);
  status.message = text(reply, "message");
  status.interface = text(reply, "interface");
  status.connectedAt = text(reply, "connectedAt");
  status.latency = integer<std::int64_t>(reply, "latency");
  // An empty object still yields a report, with throttled false and zero counts, while a null or a
  // string leaves fairUse empty.
  if (const Json* fairUse = member(reply, "fairUse"); fairUse != nullptr && fairUse->is_object()) {
    FairUseReport report;
    report.throttled = flag(*fairUse, "throttled").value_or(false);
    report.dayBytes = integer<std::uint64_t>(*fairUse, "dayBytes").value_or(0);
    report.monthBytes = integer<std::uint64_t>(*fairUse, "monthBytes").value_or(0);
    report.message = text(*fairUse, "message");
    status.fairUse = std::move(report);
  }
  // Read with the same table as stage, so any stage word, recovery included, is accepted here.
  status.failureStage = wordMember(reply, "failureStage", kStages, stageWord);
  status.failureReason = wordMember(reply, "failureReason", kReasons, reasonWord);
  return status;
}

}  // namespace mb::vpn
