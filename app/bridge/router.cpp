#include "app/bridge/router.h"

#include <array>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/bridge/assistant_contract.h"
#include "app/bridge/core_contract.h"
#include "app/bridge/page_events.h"
#include "app/bridge/school_contract.h"
#include "app/bridge/services_contract.h"
#include "app/bridge/updater_contract.h"
#include "app/bridge/vpn_contract.h"
#include "app/bridge/workspace.h"
#include "assistant/assistant_service.h"
#include "base/core/app_error.h"
#include "base/state/local_state.h"
#include "services/campus_webkit.h"
#include "services/forum_webkit.h"
#include "services/notice.h"
#include "services/reminder.h"
#include "services/settings.h"
#include "services/translation.h"
#include "updater/update_files.h"
#include "updater/updater.h"
#include "vpn/vpn_service.h"

namespace mb {
namespace {

Json ok() {
  Json result = Json::object();
  result["ok"] = true;
  return result;
}

// Said when neither the file manager nor a folder handler could show the
// update log: the desktop's own sentence names a content type, not the log.
constexpr const char* kUpdateLogUnshown = "No program could open the folder of the update log.";

}  // namespace

struct Router::Operation {
  std::string_view name;
  Task<Json> (Router::*run)(Json args);
};

// The page's operations. A name is matched exactly as written.
const Router::Operation Router::kOperations[] = {
    {"app.state", &Router::appState},
    {"settings.save", &Router::saveSettings},
    {"settings.language", &Router::setLanguage},
    {"assistant.pause", &Router::pauseAssistant},
    {"assistant.resume", &Router::resumeAssistant},
    {"assistant.ask", &Router::askAssistant},
    {"assistant.relaunch", &Router::relaunchAssistant},
    {"school.login", &Router::schoolLogin},
    {"school.sync", &Router::schoolSync},
    {"school.logout", &Router::schoolLogout},
    {"school.course", &Router::schoolCourse},
    {"todos.save", &Router::saveTodos},
    {"translate", &Router::translate},
    {"forum.open", &Router::openForum},
    {"map.open", &Router::openMap},
    {"vpn.subscription", &Router::vpnSubscription},
    {"vpn.setSubscription", &Router::vpnSetSubscription},
    {"vpn.clearSubscription", &Router::vpnClearSubscription},
    {"vpn.nodes", &Router::vpnNodes},
    {"vpn.connect", &Router::vpnConnect},
    {"vpn.disconnect", &Router::vpnDisconnect},
    {"vpn.latency", &Router::vpnLatency},
    {"vpn.wechat", &Router::vpnWechat},
    {"updates.check", &Router::checkUpdates},
    {"updates.install", &Router::installUpdate},
    {"updates.log", &Router::revealUpdateLog},
    {"external.open", &Router::openLink},
    {"app.clear", &Router::clearData},
    {"data.clear", &Router::clearData},
};

std::span<const std::string_view> Router::operations() {
  static const auto names = [] {
    std::array<std::string_view, std::size(kOperations)> list{};
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = kOperations[i].name;
    return list;
  }();
  return names;
}

Router::Router(Services services, PageEvents& events, RouterHost& host, std::string version)
    : s_(services), events_(events), host_(host), version_(std::move(version)) {}

Task<Json> Router::invoke(std::string method, Json args) {
  for (const Operation& operation : kOperations) {
    if (operation.name == method) co_return co_await (this->*operation.run)(std::move(args));
  }
  throw AppError("Unknown native operation: " + method);
}

Json Router::state() const {
  Json result = s_.store.value();
  result["version"] = version_;
  result["vpn"] = bridge::toJson(s_.vpn.status());
  result["update"] = bridge::updateStatusJson(s_.updater.status());
  result["assistant"] = bridge::assistantStatusJson(s_.assistant.status());
  if (std::optional<services::Notice> notice = s_.notice.notice()) result["notice"] = bridge::noticeJson(*notice);
  return result;
}

void Router::sendState() { events_.state(state()); }

// ---- the app and its settings ----

Task<Json> Router::appState(Json) { co_return state(); }

Task<Json> Router::saveSettings(Json args) {
  // A changed channel makes the updater drop what it found on the old one.
  const bool betaBefore = s_.updater.beta();
  services::SettingsPatch patch = bridge::settingsPatch(args);
  const services::Settings saved = co_await s_.settings.save(std::move(patch));
  if (s_.updater.beta() != betaBefore) s_.updater.channelChanged();
  sendState();
  co_return bridge::settingsJson(saved);
}

Task<Json> Router::setLanguage(Json args) {
  const std::string language = bridge::languageArgument(args);
  s_.store.set("language", language);
  sendState();
  Json result = Json::object();
  result["language"] = language;
  co_return result;
}

Task<Json> Router::saveTodos(Json args) {
  const Json& items = bridge::todoItems(args);
  s_.store.set("todos", items);
  events_.todos(items);
  Json result = Json::object();
  result["items"] = items;
  co_return result;
}

Task<Json> Router::openLink(Json args) {
  s_.workspace.openLink(bridge::linkArgument(args));
  co_return ok();
}

// Clearing gives the network back first: nothing is forgotten while the
// VPN may still hold routes.
Task<Json> Router::clearData(Json) {
  co_await s_.vpn.disconnect();
  s_.school.logout();
  co_await s_.forum.clear();
  s_.store.clear();
  co_await rebuildReminders();
  sendState();
  co_return state();
}

// ---- the assistant ----

Task<Json> Router::pauseAssistant(Json) {
  s_.assistant.pause();
  co_return bridge::assistantStatusJson(s_.assistant.status());
}

Task<Json> Router::resumeAssistant(Json) {
  s_.assistant.resume();
  co_return bridge::assistantStatusJson(s_.assistant.status());
}

Task<Json> Router::askAssistant(Json args) {
  std::string text = co_await s_.assistant.ask(bridge::assistantQuestion(args));
  co_return bridge::assistantAnswerJson(text);
}

Task<Json> Router::relaunchAssistant(Json) {
  s_.assistant.relaunch();
  co_return ok();
}

// ---- the school ----

Task<Json> Router::schoolLogin(Json args) {
  // A sign-in the student asked for replaces any automatic one, even when
  // its input is then refused.
  std::optional<school::Account> before = s_.school.account();
  s_.school.cancelAutomaticAttempt();
  school::SignIn signIn = bridge::signInArguments(args);
  Json result = co_await s_.school.connect(std::move(signIn));
  co_await afterSignIn(std::move(before));
  co_return result;
}

Task<Json> Router::schoolSync(Json) {
  std::optional<school::Account> before = s_.school.account();
  Json result = co_await s_.school.sync();
  co_await afterSignIn(std::move(before));
  co_return result;
}

Task<void> Router::afterSignIn(std::optional<school::Account> before) {
  if (s_.school.account() != before) co_await s_.forum.clear();
  try {
    co_await s_.reminders.schedule();
  } catch (...) {
    events_.notification(describe(std::current_exception()));
  }
  sendState();
}

Task<Json> Router::schoolLogout(Json) {
  s_.school.logout();
  co_await s_.forum.clear();
  co_await rebuildReminders();
  sendState();
  co_return state();
}

Task<Json> Router::schoolCourse(Json args) {
  Json result = co_await s_.school.course(bridge::textArgument(args, "id"));
  const Json* snapshot = member(s_.store.value(), "snapshot");
  events_.snapshot(snapshot != nullptr ? *snapshot : Json::object());
  co_return result;
}

Task<void> Router::rebuildReminders() {
  try {
    co_await s_.reminders.schedule();
  } catch (...) {
    // A failed rebuild does not fail the operation.
  }
}

// ---- the user services ----

Task<Json> Router::translate(Json args) {
  services::TranslationRequest request = bridge::translationRequest(args);
  const services::Translation translation = co_await s_.translator.translate(std::move(request));
  co_return bridge::translationJson(translation);
}

Task<Json> Router::openForum(Json) {
  const services::ForumOpening opening = co_await s_.forum.open(host_.mainWindow());
  co_return bridge::forumJson(opening);
}

Task<Json> Router::openMap(Json args) {
  co_return bridge::campusJson(s_.campus.open(bridge::textArgument(args, "room")));
}

// ---- the VPN ----

Task<Json> Router::vpnSubscription(Json) { co_return bridge::toJson(s_.vpn.subscriptionInfo()); }

Task<Json> Router::vpnSetSubscription(Json args) {
  Json result = bridge::toJson(s_.vpn.setSubscription(bridge::textArgument(args, "url")));
  sendState();
  co_return result;
}

Task<Json> Router::vpnClearSubscription(Json) {
  Json result = bridge::toJson(s_.vpn.clearSubscription());
  sendState();
  co_return result;
}

Task<Json> Router::vpnNodes(Json) { co_return bridge::toJson(co_await s_.vpn.nodes()); }

Task<Json> Router::vpnConnect(Json args) {
  co_return bridge::toJson(co_await s_.vpn.connect(bridge::textArgument(args, "nodeId")));
}

Task<Json> Router::vpnDisconnect(Json) { co_return bridge::toJson(co_await s_.vpn.disconnect()); }

Task<Json> Router::vpnLatency(Json) { co_return bridge::toJson(co_await s_.vpn.latency()); }

Task<Json> Router::vpnWechat(Json) { co_return bridge::toJson(co_await s_.vpn.wechat()); }

// ---- updates ----

// The answer is the status from before the check: check() only schedules it,
// and what follows comes as "update" events.
Task<Json> Router::checkUpdates(Json) {
  s_.updater.check();
  co_return bridge::updateStatusJson(s_.updater.status());
}

Task<Json> Router::installUpdate(Json) {
  co_await s_.updater.install(true);
  co_return bridge::updateStatusJson(s_.updater.status());
}

// A log that nothing could show is a failure of the operation, so the page
// says so beside the button rather than nothing. Before the updater's first
// log line there is no updates folder, and the desktop finds no program for
// a folder that does not exist: the folder is made first, as the updater
// makes it.
Task<Json> Router::revealUpdateLog(Json) {
  const std::filesystem::path updates = s_.updater.directory();
  try {
    updater::makeUpdatesFolder(updates);
  } catch (const std::exception&) {
    // Left to the reveal: where it fails, the page hears the sentence.
  }
  try {
    co_await s_.workspace.revealFile(updates / "update.log");
  } catch (const AppError&) {
    throw AppError(kUpdateLogUnshown);
  }
  co_return ok();
}

}  // namespace mb
