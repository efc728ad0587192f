// The page events: everything the app pushes to the page, one typed sender
// per event with the shape it carries. The page routes the same names in one
// table (`pageEvents` in resources/web/ui/main.js).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assistant/assistant_service.h"
#include "base/core/json_util.h"
#include "services/announcements.h"
#include "updater/updater.h"
#include "vpn/vpn_service.h"

typedef struct _GtkWindow GtkWindow;

namespace mb {

// The events the app sends the page, in the order of the senders below.
enum class PageEvent {
  kState,
  kNotification,
  kTodos,
  kSnapshot,
  kVpn,
  kUpdate,
  kAssistant,
  kSettings,
  kForum,
  kNotice,
};

// The name the page routes `event` by.
std::string_view pageEventName(PageEvent event);

// Where the events go: the loaded page, or nowhere when none is loaded.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send(PageEvent event, const Json& value) = 0;
};

// The senders. The services' listener interfaces are senders too, so each
// service tells the page directly what it publishes.
class PageEvents final : public vpn::VpnEvents,
                         public updater::UpdaterEvents,
                         public assistant::AssistantEvents,
                         public services::UserAnnouncements {
 public:
  explicit PageEvents(EventSink& sink) : sink_(sink) {}
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // The names of the events, in the order of PageEvent.
  static std::span<const std::string_view> names();

  // "state": the app's whole state, as app.state answers it.
  void state(const Json& state);
  // "notification": {"message"}, a sentence the page shows as a toast.
  void notification(const std::string& message);
  // "todos": the saved to-do list, as todos.save stored it.
  void todos(const Json& items);
  // "snapshot": the stored school snapshot (an object).
  void snapshot(const Json& snapshot);
  // "vpn": the status as `bridge::toJson(VpnStatus)` writes it.
  void vpnChanged(const vpn::VpnStatus& status) override;
  // "update": the status as `bridge::updateStatusJson` writes it.
  void updateChanged(const updater::UpdateStatus& status) override;
  // "assistant": the status as `bridge::assistantStatusJson` writes it.
  void assistantChanged(const assistant::AssistantStatus& status) override;
  // "settings": the stored settings as `bridge::settingsJson` writes them.
  void settingsSaved(const services::Settings& settings) override;
  // "forum": {"message"}, the forum's status sentence.
  void forumMessage(const std::string& message) override;
  // "notice": the service notice as `bridge::noticeJson` writes it.
  void noticeChanged(const services::Notice& notice) override;

 private:
  EventSink& sink_;
};

// What the router needs of its owner besides the events: the window that
// opened windows belong to.
class RouterHost {
 public:
  virtual ~RouterHost() = default;
  // The main window, or nullptr before it exists.
  virtual GtkWindow* mainWindow() = 0;
};

}  // namespace mb
