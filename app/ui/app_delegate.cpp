#include "app/ui/app_delegate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "base/async/executor.h"
#include "app/bridge/router.h"
#include "app/bridge/workspace.h"
#include "base/core/app_error.h"
#include "assistant/assistant_service.h"
#include "legacy/importer.h"
#include "school/school_service.h"
#include "updater/update_installer.h"
#include "updater/updater.h"
#include "services/user_services.h"
#include "vpn/vpn_service.h"
#include "base/state/local_state.h"
#include "app/ui/alerts.h"
#include "app/ui/main_window.h"
#include "app/web/browser_host.h"

namespace mb {
namespace {

constexpr const char* kTitle = "Marrowby";
constexpr const char* kResourcesMissing = "The application's resources are missing.";
constexpr const char* kVerifyOnly = "--marrowby-update-verify-only";
constexpr const char* kAutostart = "--autostart";

std::string updaterState(const updater::Updater& updater) {
  const Json status = updater.status();
  const std::string* state = stringMember(status, "state");
  return state != nullptr ? *state : std::string();
}

}  // namespace

std::shared_ptr<ApplicationDelegate> ApplicationDelegate::create(GtkApplication* app, DesktopConfig config,
                                                                 bool allowLegacyMigration) {
  std::shared_ptr<ApplicationDelegate> self(new ApplicationDelegate(app, std::move(config)));
  std::unique_ptr<LegacyImporter> importer = legacy::makeImporter();
  self->store_ = std::make_unique<LocalState>(self->config_.stateDirectory, allowLegacyMigration,
                                              *importer, self->config_.version);
  self->services_ = self->config_.makeServices(*self->store_, self->config_.stateDirectory);
  ServiceSet& s = self->services_;
  std::weak_ptr<ApplicationDelegate> weak = self;
  self->router_ = std::make_unique<Router>(
      Router::Services{*self->store_, *s.school, *s.updater, *s.vpn, *s.services, *s.assistant, *s.workspace},
      Router::Owner{
          [weak] {
            auto delegate = weak.lock();
            return delegate ? delegate->state() : Json::object();
          },
          [weak](std::string name, Json value) {
            auto delegate = weak.lock();
            if (delegate && delegate->browser_) delegate->browser_->event(name, value);
          },
          [weak]() -> GtkWindow* {
            auto delegate = weak.lock();
            return delegate ? delegate->window() : nullptr;
          }});
  return self;
}

ApplicationDelegate::ApplicationDelegate(GtkApplication* app, DesktopConfig config)
    : app_(app), config_(std::move(config)) {}

ApplicationDelegate::~ApplicationDelegate() = default;

bool ApplicationDelegate::hasArgument(const std::string& flag) const {
  return std::find(config_.argv.begin(), config_.argv.end(), flag) != config_.argv.end();
}

GtkWindow* ApplicationDelegate::window() const { return window_ ? window_->window() : nullptr; }

// ---- launch ----

void ApplicationDelegate::launch() {
  std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
  try {
    if (!config_.resources) throw AppError(kResourcesMissing);
    browser_ = BrowserHost::create(*config_.resources, config_.version);
  } catch (...) {
    spawn(failLaunch(weak, describe(std::current_exception())));
    return;
  }
  installHooks();

  window_ = std::make_unique<MainWindow>(app_, browser_->webView(), config_.stateDirectory);
  services_.services->applyWindowAppearance();
  buildMenu();
  if (!hasArgument(kAutostart) && !hasArgument(kVerifyOnly)) window_->present();

  services_.updater->begin();
  services_.assistant->begin();
  if (services_.assistant->wantsLoginItem()) spawn(applyLoginItem(weak));
  spawn(fetchNotice(weak));
  spawn(rebuildReminders(weak));
}

Task<void> ApplicationDelegate::failLaunch(std::weak_ptr<ApplicationDelegate> weak, std::string message) {
  co_await showAlert(nullptr, kTitle, std::move(message));
  auto self = weak.lock();
  if (!self) co_return;
  self->quitApproved_ = true;
  self->requestTermination();
}

namespace {

// The router and parser hooks fail with a cancellation once the delegate is
// gone; the others then do nothing.
Task<Json> invokeWeak(std::weak_ptr<ApplicationDelegate> weak, std::string method, Json args) {
  auto self = weak.lock();
  if (!self) throw CancelledError();
  co_return co_await self->invoke(std::move(method), std::move(args));
}

Task<Json> parseWeak(std::weak_ptr<ApplicationDelegate> weak, std::string kind, Json data) {
  auto self = weak.lock();
  if (!self || self->browser() == nullptr) throw CancelledError();
  co_return co_await self->browser()->parse(std::move(kind), std::move(data));
}

Task<void> disconnectWeak(std::weak_ptr<ApplicationDelegate> weak, vpn::VpnService* vpn) {
  if (weak.expired()) co_return;
  co_await vpn->disconnect();
}

}  // namespace

void ApplicationDelegate::installHooks() {
  std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
  ServiceSet& s = services_;
  s.school->parser = [weak](std::string kind, Json data) { return parseWeak(weak, std::move(kind), std::move(data)); };
  browser_->invoke = [weak](std::string method, Json args) {
    return invokeWeak(weak, std::move(method), std::move(args));
  };
  browser_->onReady = [weak] {
    if (!weak.expired()) spawn(pageLoaded(weak));
  };
  browser_->alert = [weak](std::string title, std::string message) {
    spawn(alertThen(weak, std::move(title), std::move(message)));
  };
  auto forward = [weak](const char* name) {
    return [weak, name](const Json& value) {
      auto self = weak.lock();
      if (self && self->browser_) self->browser_->event(name, value);
    };
  };
  s.vpn->onChange = forward("vpn");
  s.updater->onChange = forward("update");
  s.assistant->onChange = forward("assistant");
  vpn::VpnService* vpn = s.vpn.get();
  s.updater->disconnect = [weak, vpn] { return disconnectWeak(weak, vpn); };
  s.school->onAutomaticSync = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->browser_) self->browser_->event("state", self->state());
    spawn(rebuildReminders(weak));
  };
  s.services->onChange = [weak](const Json& announcement) {
    auto self = weak.lock();
    if (!self || !self->browser_) return;
    const std::string* name = stringMember(announcement, "name");
    const Json* value = member(announcement, "value");
    if (name != nullptr && value != nullptr) self->browser_->event(*name, *value);
  };
  s.updater->requestTermination = [weak] {
    if (auto self = weak.lock()) self->requestTermination();
  };
  s.assistant->requestTermination = [weak] {
    if (auto self = weak.lock()) self->requestTermination();
  };
}

void ApplicationDelegate::buildMenu() {
  struct Edit {
    const char* action;
    const char* label;
    const char* accel;
    const char* command;
  };
  static constexpr Edit kEdits[] = {
      {"undo", "Undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
      {"cut", "Cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", "Copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", "Paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", "Select All", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  std::weak_ptr<ApplicationDelegate> weak = weak_from_this();
  auto addAction = [this](const char* name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    auto* callback = new std::function<void()>(std::move(run));
    g_signal_connect_data(
        action, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
          std::function<void()> run = *static_cast<std::function<void()>*>(data);
          run();
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  };
  addAction("about", [weak] {
    auto self = weak.lock();
    if (!self) return;
    gtk_show_about_dialog(self->window(), "program-name", "Marrowby", "version",
                          self->config_.version.c_str(), nullptr);
  });
  addAction("quit", [weak] {
    if (auto self = weak.lock()) self->requestTermination();
  });
  for (const Edit& edit : kEdits) {
    const char* command = edit.command;
    addAction(edit.action, [weak, command] {
      auto self = weak.lock();
      if (self && self->browser_) webkit_web_view_execute_editing_command(self->browser_->webView(), command);
    });
  }

  GMenu* bar = g_menu_new();
  GMenu* appMenu = g_menu_new();
  GMenu* aboutSection = g_menu_new();
  g_menu_append(aboutSection, "About Marrowby", "app.about");
  GMenu* quitSection = g_menu_new();
  g_menu_append(quitSection, "Quit Marrowby", "app.quit");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(aboutSection));
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(quitSection));
  GMenu* editMenu = g_menu_new();
  for (const Edit& edit : kEdits) {
    std::string detailed = std::string("app.") + edit.action;
    g_menu_append(editMenu, edit.label, detailed.c_str());
    const char* accels[] = {edit.accel, nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
  }
  const char* quitAccels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quitAccels);
  g_menu_append_submenu(bar, "Marrowby", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  for (GMenu* menu : {aboutSection, quitSection, appMenu, editMenu, bar}) g_object_unref(menu);
}

void ApplicationDelegate::reopen() {
  if (window_) window_->present();
}

// ---- state and the router ----

Json ApplicationDelegate::state() const {
  Json result = store_->value();
  result["version"] = config_.version;
  result["vpn"] = services_.vpn->status();
  result["update"] = services_.updater->status();
  result["assistant"] = services_.assistant->status();
  if (std::optional<Json> notice = services_.services->notice()) result["notice"] = *notice;
  return result;
}

Task<Json> ApplicationDelegate::invoke(std::string method, Json args) {
  std::shared_ptr<ApplicationDelegate> keep = shared_from_this();
  co_return co_await router_->invoke(std::move(method), std::move(args));
}

// ---- background work started at launch ----

Task<void> ApplicationDelegate::applyLoginItem(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  Json patch = Json::object();
  patch["autostart"] = true;
  try {
    co_await self->services_.services->saveSettings(std::move(patch));
  } catch (...) {
    co_return;  // the next launch tries again
  }
  try {
    self->store_->set("assistantLoginApplied", Json(true));
  } catch (...) {
  }
  if (self->browser_) self->browser_->event("state", self->state());
}

Task<void> ApplicationDelegate::fetchNotice(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  try {
    co_await self->services_.services->fetchNotice();
  } catch (...) {
  }
}

Task<void> ApplicationDelegate::rebuildReminders(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  try {
    co_await self->services_.services->scheduleReminders();
  } catch (...) {
  }
}

Task<void> ApplicationDelegate::alertThen(std::weak_ptr<ApplicationDelegate> weak, std::string title,
                                          std::string message) {
  GtkWindow* parent = nullptr;
  if (auto self = weak.lock()) parent = self->window();
  co_await showAlert(parent, std::move(title), std::move(message));
}

// ---- the page-loaded sequence ----

Task<void> ApplicationDelegate::pageLoaded(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self || !self->browser_) co_return;
  std::shared_ptr<BrowserHost> browser = self->browser_;
  std::string failure;
  try {
    co_await browser->verifyInterface();
    updater::UpdateInstaller::acknowledge(self->config_.argv, self->config_.stateDirectory);
  } catch (...) {
    failure = describe(std::current_exception());
    if (failure.empty()) failure = "The operation could not be completed.";
  }
  bool verifyOnly = self->hasArgument(kVerifyOnly);
  if (!failure.empty()) {
    if (verifyOnly) {
      std::string line = failure + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      self->exitStatus_ = 1;
      g_application_quit(G_APPLICATION(self->app_));
      co_return;
    }
    co_await showAlert(self->window(), kTitle, failure);
    co_return;
  }
  browser->event("state", self->state());
  const Json* migration = member(self->store_->value(), "migration");
  const std::string* status = migration != nullptr ? stringMember(*migration, "status") : nullptr;
  const Json* message = migration != nullptr ? member(*migration, "message") : nullptr;
  if (status != nullptr && *status == "pending" && message != nullptr) {
    Json note = Json::object();
    note["message"] = *message;
    browser->event("notification", note);
  }
  if (verifyOnly) {
    self->quitApproved_ = true;
    self->requestTermination();
  } else {
    self->services_.school->startAutomaticSync();
  }
}

// ---- quitting ----

void ApplicationDelegate::requestTermination() {
  switch (shouldTerminate()) {
    case TerminateReply::Now:
      quitNow();
      break;
    case TerminateReply::Cancel:
      break;
    case TerminateReply::Later:
      // The session must not end under a pending quit.
      if (inhibitCookie_ == 0) {
        inhibitCookie_ = gtk_application_inhibit(app_, window(), GTK_APPLICATION_INHIBIT_LOGOUT,
                                                 "Marrowby is restoring the network.");
      }
      break;
  }
}

TerminateReply ApplicationDelegate::shouldTerminate() {
  if (quitApproved_) return TerminateReply::Now;
  if (updaterState(*services_.updater) == "installing") return TerminateReply::Now;
  if (quitting_) return TerminateReply::Cancel;
  quitting_ = true;
  spawn(deferredQuit(weak_from_this()));
  return TerminateReply::Later;
}

Task<void> ApplicationDelegate::deferredQuit(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  std::string failure;
  try {
    co_await self->services_.vpn->disconnect();
    if (updaterState(*self->services_.updater) == "ready") {
      co_await self->services_.updater->install(false);
    }
  } catch (...) {
    failure = describe(std::current_exception());
  }
  if (!failure.empty()) {
    self->quitting_ = false;
    spawn(alertThen(weak, kTitle, failure));
    self->replyToTermination(false);
    co_return;
  }
  self->quitApproved_ = true;
  self->replyToTermination(true);
}

void ApplicationDelegate::replyToTermination(bool terminate) {
  if (inhibitCookie_ != 0) {
    gtk_application_uninhibit(app_, inhibitCookie_);
    inhibitCookie_ = 0;
  }
  if (terminate) quitNow();
}

void ApplicationDelegate::quitNow() {
  willTerminate();
  g_application_quit(G_APPLICATION(app_));
}

void ApplicationDelegate::willTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (window_) window_->saveFrame();
  services_.school->stopAutomaticTimer();
  services_.school->cancelAutomaticAttempt();
  services_.assistant->stopWorker();
}

}  // namespace mb
