// NotificationCenter: what class reminders need of the desktop's
// notifications: scheduled one-shot requests that fire at an instant,
// listed and removed by identifier.
#pragma once

#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/core/internet_time.h"

namespace mb::services {

enum class NotificationPermission { notDetermined, denied, authorized };

struct NotificationRequest {
  std::string id;
  std::string title;
  std::string body;  // plain text
  SystemTime fireAt;  // an absolute instant
  std::string page;   // the interface page to show when it is clicked
};

struct PendingNotification {
  std::string id;
  std::string title;
  std::string body;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  virtual Task<NotificationPermission> permission() = 0;
  // Asks for permission to show alerts with sound; true when granted.
  virtual Task<bool> requestPermission() = 0;
  // The requests that have not fired yet.
  virtual Task<std::vector<PendingNotification>> pending() = 0;
  // The identifiers of the notifications shown and not yet closed.
  virtual Task<std::vector<std::string>> delivered() = 0;
  // Adds a request; one with the same identifier is replaced. Throws.
  virtual Task<void> add(NotificationRequest request) = 0;
  // Unknown identifiers are ignored.
  virtual void removePending(const std::vector<std::string>& ids) = 0;
  virtual void removeDelivered(const std::vector<std::string>& ids) = 0;
};

}  // namespace mb::services
