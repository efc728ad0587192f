/*
 * Answers a quit request by exiting, ignoring it, or awaiting the core's preparation in a
 * coroutine. request() acts on the verdict of shouldTerminate(), and the coroutine ends in
 * reply(), which lifts the logout inhibition and quits on success. The flags carry the outcome to
 * later requests.
 */
#include "app/ui/quit_coordinator.h"

#include <gtk/gtk.h>

#include <string>

#include "app/ui/alerts.h"
#include "app/ui/app_core.h"
#include "base/async/executor.h"
#include "base/core/app_error.h"

namespace mb {
namespace {

constexpr const char* kTitle = "Marrowby";
constexpr const char* kRestoring = "Marrowby is restoring the network.";

Task<void> alert(GtkWindow* parent, std::string message) { co_await showAlert(parent, kTitle, std::move(message)); }

}  // namespace

QuitCoordinator::QuitCoordinator(GtkApplication* app, AppCore& core, QuitHost& host)
    : app_(app), core_(core), host_(host) {}

QuitCoordinator::~QuitCoordinator() { alive_.reset(); }

void QuitCoordinator::request() {
  switch (shouldTerminate()) {
    case TerminateReply::Now:
      quitNow();
      break;
    case TerminateReply::Cancel:
      break;
    case TerminateReply::Later:
      // The session must not end under a pending quit.
      if (inhibitCookie_ == 0) {
        inhibitCookie_ = gtk_application_inhibit(app_, host_.window(), GTK_APPLICATION_INHIBIT_LOGOUT, kRestoring);
      }
      break;
  }
}

TerminateReply QuitCoordinator::shouldTerminate() {
  // Tested before quitting_, which stays true after a successful preparation and would otherwise
  // turn later requests into Cancel.
  if (approved_) return TerminateReply::Now;
  if (core_.installing()) return TerminateReply::Now;
  if (quitting_) return TerminateReply::Cancel;
  quitting_ = true;
  spawn(deferredQuit(this, alive_));
  return TerminateReply::Later;
}

Task<void> QuitCoordinator::deferredQuit(QuitCoordinator* self, std::weak_ptr<bool> alive) {
  if (alive.expired()) co_return;
  std::string failure;
  try {
    co_await self->core_.prepareQuit();
  } catch (...) {
    failure = describe(std::current_exception());
  }
  // The coordinator may have been destroyed during the await, leaving `self` dangling.
  if (alive.expired()) co_return;
  if (!failure.empty()) {
    // Lets a later request start a fresh attempt.
    self->quitting_ = false;
    // Spawned, not awaited, so reply() need not wait for the dialog.
    spawn(alert(self->host_.window(), failure));
    self->reply(false);
    co_return;
  }
  self->approved_ = true;
  self->reply(true);
}

void QuitCoordinator::reply(bool terminate) {
  // GTK also returns 0 when it cannot inhibit.
  if (inhibitCookie_ != 0) {
    gtk_application_uninhibit(app_, inhibitCookie_);
    inhibitCookie_ = 0;
  }
  if (terminate) quitNow();
}

void QuitCoordinator::quitNow() {
  // Repeated approved requests reach here again.
  if (!terminated_) {
    terminated_ = true;
    host_.willTerminate();
  }
  g_application_quit(G_APPLICATION(app_));
}

}  // namespace mb
