// The bridge router: the page's operations by name, each checking its
// arguments and calling the service that does the work, with the page events
// that keep the page's copy of the state current.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/bridge/bridge_handler.h"
#include "base/async/task.h"
#include "base/core/json_util.h"
#include "school/school_service.h"

namespace mb {
class LocalState;
class PageEvents;
class RouterHost;
class Workspace;
}  // namespace mb
namespace mb::updater { class Updater; }
namespace mb::vpn { class VpnService; }
namespace mb::services {
class CampusDirectory;
class ClassReminders;
class ForumService;
class ServiceNotice;
class TextTranslator;
class UserSettings;
}  // namespace mb::services
namespace mb::assistant { class AssistantService; }

namespace mb {

class Router final : public BridgeHandler {
 public:
  // Everything the router calls. The references outlive the router.
  struct Services {
    LocalState& store;
    school::SchoolService& school;
    updater::Updater& updater;
    vpn::VpnService& vpn;
    services::UserSettings& settings;
    services::ClassReminders& reminders;
    services::TextTranslator& translator;
    services::ForumService& forum;
    services::CampusDirectory& campus;
    services::ServiceNotice& notice;
    assistant::AssistantService& assistant;
    Workspace& workspace;
  };

  // `version` is this build's, shown in the state. The events and the host
  // outlive the router.
  Router(Services services, PageEvents& events, RouterHost& host, std::string version);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Runs one operation; returns its result or throws its failure.
  Task<Json> invoke(std::string method, Json args) override;

  // The app's whole state as the page sees it: every key of the store,
  // overlaid with "version", "vpn", "update", "assistant" and, when one is
  // held, "notice".
  Json state() const;

  // The names of the operations, in the table's order.
  static std::span<const std::string_view> operations();

 private:
  struct Operation;
  static const Operation kOperations[];

  Task<Json> appState(Json args);
  Task<Json> saveSettings(Json args);
  Task<Json> setLanguage(Json args);
  Task<Json> pauseAssistant(Json args);
  Task<Json> resumeAssistant(Json args);
  Task<Json> askAssistant(Json args);
  Task<Json> relaunchAssistant(Json args);
  Task<Json> schoolLogin(Json args);
  Task<Json> schoolSync(Json args);
  Task<Json> schoolLogout(Json args);
  Task<Json> schoolCourse(Json args);
  Task<Json> saveTodos(Json args);
  Task<Json> translate(Json args);
  Task<Json> openForum(Json args);
  Task<Json> openMap(Json args);
  Task<Json> vpnSubscription(Json args);
  Task<Json> vpnSetSubscription(Json args);
  Task<Json> vpnClearSubscription(Json args);
  Task<Json> vpnNodes(Json args);
  Task<Json> vpnConnect(Json args);
  Task<Json> vpnDisconnect(Json args);
  Task<Json> vpnLatency(Json args);
  Task<Json> vpnWechat(Json args);
  Task<Json> checkUpdates(Json args);
  Task<Json> installUpdate(Json args);
  Task<Json> revealUpdateLog(Json args);
  Task<Json> openLink(Json args);
  Task<Json> clearData(Json args);

  // After a sign-in or sync: the forum forgets a changed account, the class
  // reminders are rebuilt (a failure becomes a notification), and the page
  // gets the new state.
  Task<void> afterSignIn(std::optional<school::Account> before);
  // Rebuilds the class reminders; a failure does not fail the operation.
  Task<void> rebuildReminders();
  void sendState();

  Services s_;
  PageEvents& events_;
  RouterHost& host_;
  std::string version_;
};

}  // namespace mb
