// FdoNotificationCenter: scheduled notifications on a freedesktop desktop.
//
// Nothing on such a desktop shows a notification at a future time, so the
// app keeps the pending requests itself: in memory and in
// <state>/reminders/pending.json (so they survive a restart), fired by a
// real-time timer (a timerfd on CLOCK_REALTIME, which keeps counting through
// a suspend and notices clock changes) and shown through
// org.freedesktop.Notifications on the session bus. Requests that came due
// while the app was not running are shown at start while their class has
// not begun; older ones are dropped. Clicking a notification shows the app.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/unique_fd.h"
#include "services/notification_center.h"

namespace mb::services {

class Clock;

// A shown notification stays relevant until its class starts.
inline constexpr std::chrono::seconds kLateDeliveryWindow{300};
// The pending file holds at most a few rebuilds' worth of requests.
inline constexpr std::size_t kPendingFileMaxBytes = 1048576;

class FdoNotificationCenter final : public NotificationCenter {
 public:
  // Loads the pending requests of earlier runs and arms the timer.
  FdoNotificationCenter(std::filesystem::path stateDirectory, const Clock& clock);
  ~FdoNotificationCenter() override;
  FdoNotificationCenter(const FdoNotificationCenter&) = delete;
  FdoNotificationCenter& operator=(const FdoNotificationCenter&) = delete;

  // Denied when no notification server answers on the session bus;
  // otherwise authorized (there is no per-app permission to ask for).
  Task<NotificationPermission> permission() override;
  Task<bool> requestPermission() override;
  Task<std::vector<PendingNotification>> pending() override;
  Task<std::vector<std::string>> delivered() override;
  Task<void> add(NotificationRequest request) override;
  void removePending(const std::vector<std::string>& ids) override;
  void removeDelivered(const std::vector<std::string>& ids) override;

  // What the bus callbacks and the notifications being shown reach; it
  // outlives this object while a notification is still being handed over.
  struct Shared;

 private:

  void load();
  void persist();
  void arm();
  void deliverDue();
  static int fired(int fd, GIOCondition condition, void* self);

  std::filesystem::path file_;  // <state>/reminders/pending.json
  const Clock& clock_;
  std::vector<NotificationRequest> pending_;  // in the order added
  std::shared_ptr<Shared> shared_;
  UniqueFd timer_;     // the timerfd
  unsigned watch_ = 0;  // its GLib source
};

}  // namespace mb::services
