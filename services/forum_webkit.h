// The forum: the school forum's web site in a window of its own, themed
// like the app and signed in with the school session through the forum's
// single sign-on, or opened as a guest when that is not possible.
//
// Everything the forum stores lives in an ephemeral web context made with
// this object (the theme cookies are set before any view exists) and
// replaced by clear(). One opening at a time; clear() supersedes an opening
// in progress, which then ends with CancelledError and leaves the window
// alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/async/cancel.h"
#include "base/async/task.h"
#include "base/net/network_error_rules.h"
#include "services/forum_rules.h"
#include "services/service_hosts.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace mb::school {
class SchoolService;
}

namespace mb::services {

class Clock;
class LinkOpener;
class UserAnnouncements;
class UserHttp;
class UserStore;
class WindowLook;

inline constexpr const char* kForumAlreadyOpening = "The forum is already opening.";
inline constexpr const char* kForumSignInRequested = "Forum sign-in requested using your current PowerSchool session.";
inline constexpr const char* kForumGuestUnavailable =
    "Forum opened as a guest because PowerSchool session sign-in was unavailable. Sync PowerSchool and try again.";
inline constexpr const char* kForumGuest = "Forum opened as a guest. Connect and sync PowerSchool to sign in.";
inline constexpr const char* kForumLoadFailed = "The forum could not load. Check your connection and try Reload.";
// The theme cookies last a year, like the forum's own preferences.
inline constexpr std::int64_t kThemeCookieSeconds = 31536000;

struct ForumOpening {
  std::string message;  // also sent as the "forum" announcement
  bool opened = true;
};

class ForumService {
 public:
  virtual ~ForumService() = default;
  // Opens (or shows again) the forum window over `parent`. Throws
  // kForumAlreadyOpening or CancelledError.
  virtual Task<ForumOpening> open(GtkWindow* parent) = 0;
  // Closes the window and wipes everything the forum stored.
  virtual Task<void> clear() = 0;
  // Sets the theme cookies on both forum hosts and re-themes an open page.
  // Never fails.
  virtual Task<void> updateTheme() = 0;
};

class ForumWindow final : public ForumService {
 public:
  // The window sizes, in pixels.
  static constexpr int kWidth = 1050;
  static constexpr int kHeight = 760;
  static constexpr int kMinWidth = 620;
  static constexpr int kMinHeight = 440;

  ForumWindow(UserStore& store, school::SchoolService& school, UserHttp& http, const WindowLook& look,
              LinkOpener& links, UserAnnouncements& announcements, const ServiceHosts& hosts, const Clock& clock);
  ~ForumWindow() override;
  ForumWindow(const ForumWindow&) = delete;
  ForumWindow& operator=(const ForumWindow&) = delete;

  Task<ForumOpening> open(GtkWindow* parent) override;
  Task<void> clear() override;
  Task<void> updateTheme() override;

  // For tests: the window and view (null until the first opening), the
  // status line, the web context that holds the cookies, the policy.
  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  std::string status() const;
  WebKitWebContext* context() const { return context_; }
  const ForumPolicy& policy() const { return policy_; }

  // The toolbar's actions.
  void back();
  void forward();
  void reload();
  void openInBrowser();

  // The page script that follows the theme.
  static std::string themeScript(const std::string& theme);

 private:
  struct Signals;  // the view's signal handlers

  std::string theme() const;
  void makeForum(GtkWindow* parent);
  Task<std::string> signIn(std::shared_ptr<CancelToken> cancel);
  void showStatus(const std::string& message);
  void loadFailed();
  // Our own page in place of the engine's for a load of `uri` that failed.
  void showFailure(NetworkFailure failure, const char* uri);

  UserStore& store_;
  school::SchoolService& school_;
  UserHttp& http_;
  const WindowLook& look_;
  LinkOpener& links_;
  UserAnnouncements& announcements_;
  const Clock& clock_;
  ForumPolicy policy_;
  WebKitWebContext* context_ = nullptr;  // owned; ephemeral, replaced by clear()
  GtkWidget* window_ = nullptr;          // owned toplevel, hidden on close
  WebKitWebView* view_ = nullptr;        // inside window_
  GtkWidget* status_ = nullptr;          // the toolbar's label
  std::uint64_t generation_ = 0;         // raised by every clear()
  bool opening_ = false;
  std::shared_ptr<CancelToken> signOn_;  // the sign-on in flight, cancelled by clear()
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with this object
};

}  // namespace mb::services
