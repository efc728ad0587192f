/*
 * Turns each change into a PageEvent with a JSON value and hands it to the sink before the sender
 * returns. State, to-dos and snapshot pass through as given, statuses, settings and the notice are
 * shaped by the bridge functions, and bare sentences are wrapped in an object. Nothing is queued
 * here, so sends follow the order of calls.
 */
#include "app/bridge/page_events.h"

#include <array>

#include "app/bridge/assistant_contract.h"
#include "app/bridge/services_contract.h"
#include "app/bridge/updater_contract.h"
#include "app/bridge/vpn_contract.h"

namespace mb {
namespace {

// Indexed by PageEvent.
constexpr std::array<std::string_view, 10> kNames = {"state",  "notification", "todos",     "snapshot", "vpn",
                                                     "update", "assistant",    "settings", "forum",    "notice"};

Json withMessage(const std::string& message) {
  Json value = Json::object();
  value["message"] = message;
  return value;
}

}  // namespace

std::string_view pageEventName(PageEvent event) {
  // Ties the table's length to the last enumerator: kNotice is 9, so ten names. Order is not
  // compared, so a new event needs the same position in both lists.
  static_assert(kNames.size() == static_cast<std::size_t>(PageEvent::kNotice) + 1, "one name per event");
  return kNames[static_cast<std::size_t>(event)];
}

// The span stays valid for the whole run, since kNames has static storage.
std::span<const std::string_view> PageEvents::names() { return kNames; }

void PageEvents::state(const Json& state) { sink_.send(PageEvent::kState, state); }

void PageEvents::notification(const std::string& message) {
  sink_.send(PageEvent::kNotification, withMessage(message));
}

void PageEvents::todos(const Json& items) { sink_.send(PageEvent::kTodos, items); }

void PageEvents::snapshot(const Json& snapshot) { sink_.send(PageEvent::kSnapshot, snapshot); }

// Router::state uses the same function, so pushed and answered statuses share one shape.
void PageEvents::vpnChanged(const vpn::VpnStatus& status) { sink_.send(PageEvent::kVpn, bridge::toJson(status)); }

void PageEvents::updateChanged(const updater::UpdateStatus& status) {
  sink_.send(PageEvent::kUpdate, bridge::updateStatusJson(status));
}

void PageEvents::assistantChanged(const assistant::AssistantStatus& status) {
  sink_.send(PageEvent::kAssistant, bridge::assistantStatusJson(status));
}

void PageEvents::settingsSaved(const services::Settings& settings) {
  sink_.send(PageEvent::kSettings, bridge::settingsJson(settings));
}

void PageEvents::forumMessage(const std::string& message) { sink_.send(PageEvent::kForum, withMessage(message)); }

void PageEvents::noticeChanged(const services::Notice& notice) {
  sink_.send(PageEvent::kNotice, bridge::noticeJson(notice));
}

}  // namespace mb
