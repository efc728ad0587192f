// The bridge router: the page's operations by name, each sent to the service
// that does the work, with the page events that keep the page's copy of the
// state current.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/core/json_util.h"

typedef struct _GtkWindow GtkWindow;

namespace mb::school { class SchoolService; }
namespace mb::updater { class Updater; }
namespace mb::vpn { class VpnService; }
namespace mb::services { class UserServices; }
namespace mb::assistant { class AssistantService; }

namespace mb {

class LocalState;
class Workspace;

// The router's own limits for `todos.save`, in grapheme clusters.
inline constexpr std::size_t kMaxTodoItems = 5000;
inline constexpr std::size_t kMaxTodoTitleCharacters = 2000;
inline constexpr std::size_t kMaxTodoIdCharacters = 256;

// The operations in the order their names are tested.
inline constexpr std::string_view kBridgeOperations[] = {
    "app.state",         "settings.save",    "settings.language", "assistant.pause",
    "assistant.resume",  "assistant.ask",    "assistant.relaunch", "school.login",
    "school.sync",       "school.logout",    "school.course",     "todos.save",
    "translate",         "forum.open",       "map.open",          "vpn.subscription",
    "vpn.setSubscription", "vpn.clearSubscription", "vpn.nodes",  "vpn.connect",
    "vpn.disconnect",    "vpn.latency",      "vpn.wechat",        "updates.check",
    "updates.install",   "updates.log",      "external.open",     "app.clear",
    "data.clear"};

// True when the text is a web link the app may open: it starts with
// "https:" or "http:" exactly as written, parses strictly and carries no
// user part (not even an empty one).
bool isOpenableLink(std::string_view url);

// Checks a to-do list; throws "Invalid to-do list." or "Invalid task.".
void validateTodos(const Json* items);

class Router {
 public:
  // Everything the router calls. The references outlive the router.
  struct Services {
    LocalState& store;
    school::SchoolService& school;
    updater::Updater& updater;
    vpn::VpnService& vpn;
    services::UserServices& services;
    assistant::AssistantService& assistant;
    Workspace& workspace;
  };
  // What the router needs of its owner, the application delegate.
  struct Owner {
    std::function<Json()> state;                         // the app's whole state
    std::function<void(std::string, Json)> event;        // a page event
    std::function<GtkWindow*()> mainWindow;              // the forum's parent
  };

  Router(Services services, Owner owner);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Runs one operation; returns its result or throws its failure.
  Task<Json> invoke(std::string method, Json args);

 private:
  Task<Json> schoolSignIn(bool login, Json args);
  Task<Json> schoolLogout();
  Task<Json> clearData();
  Json saveTodos(const Json& args);
  Json setLanguage(const Json& args);
  Json openLink(const Json& args);
  void sendState();

  Services s_;
  Owner owner_;
};

}  // namespace mb
