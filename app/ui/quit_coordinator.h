// The deferred quit: every quit request goes through here. The app quits at
// once when the quit was approved or the updater's installer takes over;
// otherwise the network is given back (and a staged update installed) first,
// further requests are refused meanwhile, the session's logout is held off,
// and a failure cancels the quit with an alert.
#pragma once

#include <memory>

#include "base/async/task.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace mb {

class AppCore;

// The three answers to a termination request.
enum class TerminateReply { Now, Cancel, Later };

// What the quit needs of the shell.
class QuitHost {
 public:
  virtual ~QuitHost() = default;
  // The main window (alerts and the logout inhibition belong to it), or
  // nullptr.
  virtual GtkWindow* window() const = 0;
  // The clean-up right before the app ends; runs once.
  virtual void willTerminate() = 0;
};

class QuitCoordinator {
 public:
  // The references outlive the coordinator.
  QuitCoordinator(GtkApplication* app, AppCore& core, QuitHost& host);
  ~QuitCoordinator();
  QuitCoordinator(const QuitCoordinator&) = delete;
  QuitCoordinator& operator=(const QuitCoordinator&) = delete;

  // One quit request from any source.
  void request();
  // The decision on one request; Later starts the deferred quit.
  TerminateReply shouldTerminate();
  // The next request quits at once (a failed launch, a verified run).
  void approve() { approved_ = true; }

  bool quitting() const { return quitting_; }
  bool approved() const { return approved_; }

 private:
  static Task<void> deferredQuit(QuitCoordinator* self, std::weak_ptr<bool> alive);
  void reply(bool terminate);
  void quitNow();

  GtkApplication* app_;  // not owned
  AppCore& core_;
  QuitHost& host_;
  bool quitting_ = false;       // a deferred quit is in progress
  bool approved_ = false;       // the next request is granted at once
  bool terminated_ = false;     // the clean-up has run
  unsigned inhibitCookie_ = 0;  // the logout inhibition while a quit is pending
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with the coordinator
};

}  // namespace mb
