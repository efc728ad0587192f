#include "app/ui/app_delegate.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/ui/alerts.h"
#include "app/ui/main_window.h"
#include "app/web/school_parser.h"
#include "base/async/executor.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"

namespace mb {
namespace {

constexpr const char* kTitle = "Marrowby";
constexpr const char* kResourcesMissing = "The application's resources are missing.";
// GTK draws a themed About logo at 128 pixels; the bundle's icon is drawn
// at the same size.
constexpr int kAboutLogoPixels = 128;

}  // namespace

std::shared_ptr<ApplicationDelegate> ApplicationDelegate::create(GtkApplication* app, DesktopConfig config,
                                                                 bool allowLegacyMigration) {
  std::shared_ptr<ApplicationDelegate> self(new ApplicationDelegate(app, std::move(config)));
  const DesktopConfig& c = self->config_;
  self->core_ = c.makeCore(CoreSetup{.argv = c.argv,
                                     .start = c.start,
                                     .stateDirectory = c.stateDirectory,
                                     .version = c.version,
                                     .allowLegacyMigration = allowLegacyMigration,
                                     .termination = *self,
                                     .shell = *self});
  QuitHost& host = *self;
  self->quit_ = std::make_unique<QuitCoordinator>(app, *self->core_, host);
  return self;
}

ApplicationDelegate::ApplicationDelegate(GtkApplication* app, DesktopConfig config)
    : app_(app), config_(std::move(config)) {}

ApplicationDelegate::~ApplicationDelegate() = default;

void ApplicationDelegate::WindowDestroy::operator()(GtkWindow* window) const {
  gtk_widget_destroy(GTK_WIDGET(window));
  g_object_unref(window);
}

GtkWindow* ApplicationDelegate::window() const { return window_ ? window_->window() : nullptr; }

// ---- launch ----

void ApplicationDelegate::launch() {
  try {
    if (!config_.resources) throw AppError(kResourcesMissing);
    browser_ = BrowserHost::create(*config_.resources, config_.version, {readSchoolParser(*config_.resources)},
                                   core_->bridge(), *this);
  } catch (...) {
    spawn(failLaunch(weak_from_this(), describe(std::current_exception())));
    return;
  }
  window_ = std::make_unique<MainWindow>(app_, browser_->webView(), config_.stateDirectory);
  core_->attach(browser_, window_->window());
  // The menu's actions outlive the delegate in the application; they hold it
  // weakly through an aliasing pointer to its commands.
  std::shared_ptr<ApplicationDelegate> self = shared_from_this();
  MenuCommands* commands = this;
  installMenu(app_, std::weak_ptr<MenuCommands>(std::shared_ptr<MenuCommands>(self, commands)));
  core_->launch();
  if (!config_.start.atLogin && !config_.start.verifyOnly) window_->present();
}

Task<void> ApplicationDelegate::failLaunch(std::weak_ptr<ApplicationDelegate> weak, std::string message) {
  co_await showAlert(nullptr, kTitle, std::move(message));
  auto self = weak.lock();
  if (!self) co_return;
  self->quit_->approve();
  self->requestTermination();
}

void ApplicationDelegate::reopen() {
  if (window_) window_->present();
}

void ApplicationDelegate::showAbout() {
  if (about_ == nullptr) {
    GtkWidget* dialog = gtk_about_dialog_new();
    about_.reset(GTK_WINDOW(g_object_ref_sink(dialog)));
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(about, "Marrowby");
    gtk_about_dialog_set_version(about, config_.version.c_str());
    // The icon comes from the bundle, so it shows whether or not the app is
    // installed; without it GTK draws its broken-image icon. A bundle that
    // lacks it falls back to the installed launcher's icon.
    GdkPixbuf* logo = nullptr;
    if (config_.resources) {
      const std::filesystem::path icon = *config_.resources / (std::string(AppIdentity::kBundleIdentifier) + ".svg");
      logo = gdk_pixbuf_new_from_file_at_size(icon.c_str(), kAboutLogoPixels, kAboutLogoPixels, nullptr);
    }
    if (logo != nullptr) {
      gtk_about_dialog_set_logo(about, logo);
      g_object_unref(logo);
    } else {
      gtk_about_dialog_set_logo_icon_name(about, AppIdentity::kBundleIdentifier);
    }
    // Closing hides it, for the next About to show again.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_hide), nullptr);
  }
  gtk_window_set_transient_for(about_.get(), window());
  // GTK titles it in the desktop's language; the title follows the
  // interface's, as the menu item does.
  gtk_window_set_title(about_.get(), aboutTitle(language_));
  gtk_window_present(about_.get());
}

void ApplicationDelegate::edit(const char* command) {
  if (browser_) webkit_web_view_execute_editing_command(browser_->webView(), command);
}

void ApplicationDelegate::showLanguage(const ShellLanguage& language) {
  setMenuLanguage(app_, language.menu);
  language_ = language.menu;
  if (about_) gtk_window_set_title(about_.get(), aboutTitle(language_));
  // The engine formats the page's date fields in its first language.
  if (browser_) {
    std::vector<const char*> list;
    for (const std::string& name : language.web) list.push_back(name.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(browser_->webView()), list.data());
  }
}

void ApplicationDelegate::loadFailed(std::string title, std::string message) {
  spawn(alertThen(weak_from_this(), std::move(title), std::move(message)));
}

Task<void> ApplicationDelegate::alertThen(std::weak_ptr<ApplicationDelegate> weak, std::string title,
                                          std::string message) {
  GtkWindow* parent = nullptr;
  if (auto self = weak.lock()) parent = self->window();
  co_await showAlert(parent, std::move(title), std::move(message));
}

// ---- the page-loaded sequence ----

void ApplicationDelegate::pageLoaded() { spawn(afterPageLoad(weak_from_this())); }

Task<void> ApplicationDelegate::afterPageLoad(std::weak_ptr<ApplicationDelegate> weak) {
  auto self = weak.lock();
  if (!self || !self->browser_) co_return;
  std::shared_ptr<BrowserHost> browser = self->browser_;
  std::string failure;
  try {
    co_await browser->verifyInterface();
    co_await checkSchoolParser(*browser);
    self->core_->acknowledgeUpdate();
  } catch (...) {
    failure = describe(std::current_exception());
    if (failure.empty()) failure = "The operation could not be completed.";
  }
  const bool verifyOnly = self->config_.start.verifyOnly;
  if (!failure.empty()) {
    // A verify-only run reports the failed check and ends; the app keeps
    // running with an alert, and the rest of the sequence does not run.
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
  self->core_->pageReady();
  if (verifyOnly) {
    self->quit_->approve();
    self->requestTermination();
  }
}

// ---- quitting ----

void ApplicationDelegate::willTerminate() {
  if (window_) window_->saveFrame();
  core_->terminate();
}

}  // namespace mb
