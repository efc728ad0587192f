#include "app/bridge/router.h"

#include <optional>

#include "app/bridge/workspace.h"
#include "base/core/app_error.h"
#include "base/core/unicode.h"
#include "base/core/url.h"
#include "assistant/assistant_service.h"
#include "school/school_service.h"
#include "updater/updater.h"
#include "services/user_services.h"
#include "vpn/vpn_service.h"
#include "base/state/local_state.h"

namespace mb {
namespace {

constexpr const char* kChooseLanguage = "Choose an available language.";
constexpr const char* kInvalidTodoList = "Invalid to-do list.";
constexpr const char* kInvalidTask = "Invalid task.";
constexpr const char* kLinkNotAllowed = "This link is not allowed.";
constexpr std::string_view kLanguages[] = {"system", "en", "zh"};

// A string argument, or "" when it is missing or of another type.
std::string textArgument(const Json& args, std::string_view key) {
  const std::string* value = stringMember(args, key);
  return value != nullptr ? *value : std::string();
}

Json ok() {
  Json result = Json::object();
  result["ok"] = true;
  return result;
}

// A field of the school account as a text, or absent.
std::optional<std::string> accountField(const Json& account, std::string_view key) {
  const std::string* value = stringMember(account, key);
  return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

bool isOpenableLink(std::string_view url) {
  // The scheme is compared as written: a parser that folds case would let
  // "HTTPS:" through.
  if (url.rfind("https:", 0) != 0 && url.rfind("http:", 0) != 0) return false;
  std::optional<Url> parsed = parseUrl(url);
  return parsed && (parsed->scheme == "https" || parsed->scheme == "http") && !parsed->user;
}

void validateTodos(const Json* items) {
  if (items == nullptr || !items->is_array() || items->size() > kMaxTodoItems) {
    throw AppError(kInvalidTodoList);
  }
  for (const Json& item : *items) {
    if (!item.is_object()) throw AppError(kInvalidTodoList);
  }
  for (const Json& item : *items) {
    const std::string* title = stringMember(item, "title");
    const std::string* id = stringMember(item, "id");
    if (title == nullptr || id == nullptr) throw AppError(kInvalidTask);
    // Byte counts bound the grapheme counts from above, so short texts skip
    // the counting.
    if (title->size() > kMaxTodoTitleCharacters && graphemeCount(*title) > kMaxTodoTitleCharacters) {
      throw AppError(kInvalidTask);
    }
    if (id->size() > kMaxTodoIdCharacters && graphemeCount(*id) > kMaxTodoIdCharacters) {
      throw AppError(kInvalidTask);
    }
  }
}

Router::Router(Services services, Owner owner) : s_(services), owner_(std::move(owner)) {}

void Router::sendState() { owner_.event("state", owner_.state()); }

Task<Json> Router::invoke(std::string method, Json args) {
  if (method == "app.state") co_return owner_.state();
  if (method == "settings.save") {
    bool betaBefore = s_.updater.beta();
    Json result = co_await s_.services.saveSettings(std::move(args));
    if (s_.updater.beta() != betaBefore) s_.updater.channelChanged();
    sendState();
    co_return result;
  }
  if (method == "settings.language") co_return setLanguage(args);
  if (method == "assistant.pause") {
    s_.assistant.pause();
    co_return s_.assistant.status();
  }
  if (method == "assistant.resume") {
    s_.assistant.resume();
    co_return s_.assistant.status();
  }
  if (method == "assistant.ask") co_return co_await s_.assistant.ask(std::move(args));
  if (method == "assistant.relaunch") {
    s_.assistant.relaunch();
    co_return ok();
  }
  if (method == "school.login") co_return co_await schoolSignIn(true, std::move(args));
  if (method == "school.sync") co_return co_await schoolSignIn(false, Json::object());
  if (method == "school.logout") co_return co_await schoolLogout();
  if (method == "school.course") {
    Json result = co_await s_.school.course(textArgument(args, "id"));
    const Json* snapshot = member(s_.store.value(), "snapshot");
    owner_.event("snapshot", snapshot != nullptr ? *snapshot : Json::object());
    co_return result;
  }
  if (method == "todos.save") co_return saveTodos(args);
  if (method == "translate") co_return co_await s_.services.translate(std::move(args));
  if (method == "forum.open") {
    GtkWindow* parent = owner_.mainWindow ? owner_.mainWindow() : nullptr;
    co_return co_await s_.services.openForum(parent);
  }
  if (method == "map.open") co_return s_.services.openMap(textArgument(args, "room"));
  if (method == "vpn.subscription") co_return s_.vpn.subscriptionInfo();
  if (method == "vpn.setSubscription") {
    Json result = s_.vpn.setSubscription(textArgument(args, "url"));
    sendState();
    co_return result;
  }
  if (method == "vpn.clearSubscription") {
    Json result = s_.vpn.clearSubscription();
    sendState();
    co_return result;
  }
  if (method == "vpn.nodes") co_return co_await s_.vpn.nodes();
  if (method == "vpn.connect") co_return co_await s_.vpn.connect(textArgument(args, "nodeId"));
  if (method == "vpn.disconnect") co_return co_await s_.vpn.disconnect();
  if (method == "vpn.latency") co_return co_await s_.vpn.latency();
  if (method == "vpn.wechat") co_return co_await s_.vpn.wechat();
  if (method == "updates.check") {
    s_.updater.check();
    co_return s_.updater.status();
  }
  if (method == "updates.install") {
    co_await s_.updater.install(true);
    co_return s_.updater.status();
  }
  if (method == "updates.log") {
    s_.workspace.revealFile(s_.updater.directory() / "update.log");
    co_return ok();
  }
  if (method == "external.open") co_return openLink(args);
  if (method == "app.clear" || method == "data.clear") co_return co_await clearData();
  throw AppError("Unknown native operation: " + method);
}

Json Router::setLanguage(const Json& args) {
  const std::string* language = stringMember(args, "language");
  bool allowed = false;
  for (std::string_view candidate : kLanguages) {
    if (language != nullptr && *language == candidate) allowed = true;
  }
  if (!allowed) throw AppError(kChooseLanguage);
  s_.store.set("language", *language);
  sendState();
  Json result = Json::object();
  result["language"] = *language;
  return result;
}

Json Router::saveTodos(const Json& args) {
  const Json* items = member(args, "items");
  validateTodos(items);
  s_.store.set("todos", *items);
  owner_.event("todos", *items);
  Json result = Json::object();
  result["items"] = *items;
  return result;
}

Json Router::openLink(const Json& args) {
  const std::string* url = stringMember(args, "url");
  if (url == nullptr || !isOpenableLink(*url)) throw AppError(kLinkNotAllowed);
  s_.workspace.openLink(*url);
  return ok();
}

Task<Json> Router::schoolSignIn(bool login, Json args) {
  Json before = s_.school.account();
  std::optional<std::string> username = accountField(before, "username");
  std::optional<std::string> baseUrl = accountField(before, "baseURL");
  Json result;
  if (login) {
    s_.school.cancelAutomaticAttempt();
    result = co_await s_.school.connect(std::move(args), false);
  } else {
    result = co_await s_.school.sync();
  }
  Json after = s_.school.account();
  if (accountField(after, "username") != username || accountField(after, "baseURL") != baseUrl) {
    co_await s_.services.clearForum();
  }
  try {
    co_await s_.services.scheduleReminders();
  } catch (...) {
    Json note = Json::object();
    note["message"] = describe(std::current_exception());
    owner_.event("notification", note);
  }
  sendState();
  co_return result;
}

Task<Json> Router::schoolLogout() {
  s_.school.logout();
  co_await s_.services.clearForum();
  try {
    co_await s_.services.scheduleReminders();
  } catch (...) {
    // A failed rebuild does not fail the operation.
  }
  sendState();
  co_return owner_.state();
}

Task<Json> Router::clearData() {
  co_await s_.vpn.disconnect();
  s_.school.logout();
  co_await s_.services.clearForum();
  s_.store.clear();
  try {
    co_await s_.services.scheduleReminders();
  } catch (...) {
    // A failed rebuild does not fail the operation.
  }
  sendState();
  co_return owner_.state();
}

}  // namespace mb
