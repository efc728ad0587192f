#include "app/bridge/page_events.h"

#include <array>

#include "app/bridge/assistant_contract.h"
#include "app/bridge/services_contract.h"
#include "app/bridge/updater_contract.h"
#include "app/bridge/vpn_contract.h"

namespace mb {
namespace {

// Indexed by PageEvents::Event.
constexpr std::array<std::string_view, 10> kNames = {"state",  "notification", "todos",     "snapshot", "vpn",
                                                     "update", "assistant",    "settings", "forum",    "notice"};

Json withMessage(const std::string& message) {
  Json value = Json::object();
  value["message"] = message;
  return value;
}

}  // namespace

std::span<const std::string_view> PageEvents::names() { return kNames; }

void PageEvents::send(Event event, const Json& value) {
  static_assert(kNames.size() == static_cast<std::size_t>(Event::kNotice) + 1, "one name per event");
  sink_.send(std::string(kNames[static_cast<std::size_t>(event)]), value);
}

void PageEvents::state(const Json& state) { send(Event::kState, state); }

void PageEvents::notification(const std::string& message) { send(Event::kNotification, withMessage(message)); }

void PageEvents::todos(const Json& items) { send(Event::kTodos, items); }

void PageEvents::snapshot(const Json& snapshot) { send(Event::kSnapshot, snapshot); }

void PageEvents::vpnChanged(const vpn::VpnStatus& status) { send(Event::kVpn, bridge::toJson(status)); }

void PageEvents::updateChanged(const updater::UpdateStatus& status) {
  send(Event::kUpdate, bridge::updateStatusJson(status));
}

void PageEvents::assistantChanged(const assistant::AssistantStatus& status) {
  send(Event::kAssistant, bridge::assistantStatusJson(status));
}

void PageEvents::settingsSaved(const services::Settings& settings) {
  send(Event::kSettings, bridge::settingsJson(settings));
}

void PageEvents::forumMessage(const std::string& message) { send(Event::kForum, withMessage(message)); }

void PageEvents::noticeChanged(const services::Notice& notice) { send(Event::kNotice, bridge::noticeJson(notice)); }

}  // namespace mb
