#include "app/bridge/assistant_contract.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace mb::bridge {
namespace {

// 2^63: the smallest double above the 64-bit range; its negative is the
// range's lowest value, so both ends saturate at this bound.
constexpr double kBeyondInt64 = 9223372036854775808.0;

// An integral JSON number, saturated to the 64-bit range (the service
// clamps it to 1..200 anyway); nullopt for anything else.
std::optional<std::int64_t> integralNumber(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const double d = value->get<double>();
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  if (d >= kBeyondInt64) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kBeyondInt64) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::string> text(const Json& args, std::string_view key) {
  const std::string* value = stringMember(args, key);
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

Json assistantStatusJson(const assistant::AssistantStatus& status) {
  Json result = Json::object();
  result["eligible"] = status.eligible;
  result["reason"] = status.reason;
  result["phase"] = assistant::phaseName(status.phase);
  result["percent"] = status.percent;
  result["message"] = status.message;
  result["sizeMB"] = status.sizeMB;
  return result;
}

assistant::AssistantQuestion assistantQuestion(const Json& args) {
  return assistant::AssistantQuestion{text(args, "system"), text(args, "user"),
                                      integralNumber(member(args, "maxTokens"))};
}

Json assistantAnswerJson(const std::string& text) {
  Json result = Json::object();
  result["text"] = text;
  return result;
}

}  // namespace mb::bridge
