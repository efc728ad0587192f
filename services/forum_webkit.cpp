/*
 * Runs the forum window on WebKitGTK: it signs the student in, loads the forum in one web view and
 * keeps its theme in step with the app. An opening builds the window if needed, sets the theme
 * cookies and script, asks the sign-on endpoint for an address and only then loads, falling back
 * to the guest entry address. The view's signals come back through static handlers that ask the
 * policy about each navigation and turn failures into a page of the app's own. Work can be
 * overtaken while it waits, so coroutines hold a weak pointer that expires with the object, and an
 * opening also compares a counter that clearing raises. Clearing destroys the window and swaps in
 * a fresh ephemeral context, so the next opening starts with no cookies.
 */
#include "services/forum_webkit.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "base/core/app_error.h"
#include "base/core/json_util.h"
#include "base/net/curl_request.h"
#include "base/net/http_session.h"
#include "base/net/network_error_rules.h"
#include "school/school_service.h"
#include "services/announcements.h"
#include "services/appearance.h"
#include "services/clock.h"
#include "services/link_opener.h"
#include "services/service_window_webkit.h"
#include "services/user_http.h"
#include "services/user_store.h"

namespace mb::services {
namespace {

// The toolbar: 8 between items, 12 from the sides, 9 from the top and
// between it and the page, 30 high.
constexpr int kToolbarSpacing = 8;
// Used at both ends of the toolbar; the page below has no side margin.
constexpr int kToolbarInset = 12;
// Set once above the toolbar and once above the view, which gives the two equal gaps.
constexpr int kToolbarTop = 9;
constexpr int kToolbarHeight = 30;
// The wrapping status line's narrowest width, in characters: about what is
// left beside the buttons at the window's smallest width (620 pixels). A
// wrapping label is otherwise as narrow as one character, and the window,
// laid out for its narrowest, grew a line of height per character.
constexpr int kStatusMinChars = 20;

// The manager is borrowed from the context's data manager, so a caller that waits must hold its
// own references.
WebKitCookieManager* cookieManager(WebKitWebContext* context) {
  return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
}

// Completes when the engine has answered, and throws if it refuses the cookie. The cookie stays
// the caller's, to be freed only after this returns.
Task<void> addCookie(WebKitCookieManager* manager, SoupCookie* cookie) {
  co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_cookie_manager_add_cookie(manager, cookie, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_cookie_manager_add_cookie_finish(manager, result, error); });
}

// The script is taken by value so that its text lives in the coroutine's frame until the engine
// calls back. An exception in the page's script is thrown from here.
Task<void> evaluate(WebKitWebView* view, std::string script) {
  JSCValue* value = co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_evaluate_javascript_finish(view, result, error); });
  // The finish call hands over a reference to the script's result, which nobody reads.
  if (value != nullptr) g_object_unref(value);
}

// Erases every kind of website data; the time span of 0 means all of it, however old. The caller
// keeps the context alive until this ends.
Task<void> clearData(WebKitWebContext* context) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_website_data_manager_clear_finish(manager, result, error); });
}

// Drops a reference once the current callback has returned. A coroutine
// resumes inside a GIO callback whose task still holds its source object (a
// cookie or website-data manager); the context that owns that manager must
// outlive the task.
void unrefWhenIdle(gpointer object) {
  // Idle sources of equal priority run in the order they were added, so of two objects queued one
  // after the other the first is released first.
  g_idle_add(
      [](gpointer o) {
        g_object_unref(o);
        return gboolean(G_SOURCE_REMOVE);
      },
      object);
}

// A finished page load re-themes the forum in a task of its own.
Task<void> themeAfterLoad(std::weak_ptr<bool> alive, ForumWindow* forum) {
  // Tested before the raw pointer is used: the window object may be gone by the time this task
  // runs.
  if (alive.expired()) co_return;
  co_await forum->updateTheme();
}

// The handler keeps `data` as a bare pointer. It is connected to the button, not to the view, so
// it ends when the window that holds the button is destroyed.
GtkWidget* toolbarButton(const char* label, void (*clicked)(GtkButton*, gpointer), gpointer data) {
  GtkWidget* button = gtk_button_new_with_label(label);
  // Centred, so a status line on two lines does not stretch the buttons.
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(clicked), data);
  return button;
}

}  // namespace

// The view's signal handlers, which reach the forum through `data`.
struct ForumWindow::Signals {
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<ForumWindow*>(data);
    // A response is judged by the address that finally answered, after redirects. A zip archive on
    // an approved host is still refused, because the engine cannot display its type.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      // Downloads and pages that ended up elsewhere are refused.
      const bool show = uri != nullptr && self->policy_.approved(std::string_view(uri)) &&
                        webkit_response_policy_decision_is_mime_type_supported(response);
      show ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    // Both conditions are needed: a gesture alone also covers other kinds of navigation, such as a
    // reload, and a link click can be made by a script without the user.
    const bool userClick = webkit_navigation_action_is_user_gesture(action) &&
                           (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED);
    const NavigationDecision d = decideNavigation(self->policy_, uri != nullptr ? uri : "",
                                                  type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, userClick);
    if (d.allow) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The original navigation is ended before any replacement starts. A link with a blank target,
    // for instance, is ignored as a new window and can then be loaded in this same view.
    webkit_policy_decision_ignore(decision);
    if (d.loadHere) webkit_web_view_load_uri(view, uri);
    if (d.openInBrowser) self->links_.openLink(uri);
    return TRUE;
  }

  // Never a second view: approved addresses load here, others may go to the browser.
  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    // Returning null tells the engine that no new view was made, so the address is dealt with here
    // or dropped. One that is neither approved nor fit for the browser goes nowhere.
    auto* self = static_cast<ForumWindow*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) return nullptr;
    if (self->policy_.approved(std::string_view(uri))) {
      webkit_web_view_load_uri(view, uri);
    } else if (browserMayOpen(uri)) {
      self->links_.openLink(uri);
    }
    return nullptr;
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    // A load cancelled by a newer one is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    // The status line and the announcement come first, and the page is replaced only afterwards.
    // Returning TRUE keeps the engine from showing its own error page over ours.
    auto* self = static_cast<ForumWindow*>(data);
    self->loadFailed();
    // A navigation the policy stopped leaves the page as it was.
    if (error->domain == WEBKIT_POLICY_ERROR) return FALSE;
    // The engine's own words go to the log; the student reads our page.
    std::fprintf(stderr, "Marrowby: the forum did not load %s: %s\n", uri != nullptr ? uri : "", error->message);
    self->showFailure(loadFailure(g_quark_to_string(error->domain), error->code, hasInternetRoute()), uri);
    return TRUE;
  }

  // Every certificate problem gives the same sentence, whatever the flags; their exact value goes
  // only to the log.
  static gboolean tlsFailed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer data) {
    auto* self = static_cast<ForumWindow*>(data);
    self->loadFailed();
    std::fprintf(stderr, "Marrowby: the forum did not load %s: certificate flags 0x%x\n", uri != nullptr ? uri : "",
                 static_cast<unsigned>(flags));
    self->showFailure(NetworkFailure::secureConnection, uri);
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<ForumWindow*>(data);
    // Other load events are ignored. The task gets a weak pointer because it can outlive the
    // window object, and running the theme script starts no load, so this does not repeat itself.
    if (event == WEBKIT_LOAD_FINISHED) spawn(themeAfterLoad(self->alive_, self));
  }

  static void back(GtkButton*, gpointer data) { static_cast<ForumWindow*>(data)->back(); }
  static void forward(GtkButton*, gpointer data) { static_cast<ForumWindow*>(data)->forward(); }
  static void reload(GtkButton*, gpointer data) { static_cast<ForumWindow*>(data)->reload(); }
  static void external(GtkButton*, gpointer data) { static_cast<ForumWindow*>(data)->openInBrowser(); }
};

ForumWindow::ForumWindow(UserStore& store, school::SchoolService& school, UserHttp& http, const WindowLook& look,
                         LinkOpener& links, UserAnnouncements& announcements, const ServiceHosts& hosts,
                         const Clock& clock)
    : store_(store),
      school_(school),
      http_(http),
      look_(look),
      links_(links),
      announcements_(announcements),
      clock_(clock),
      policy_(hosts.forum, hosts.forumSecond),
      context_(webkit_web_context_new_ephemeral()) {}

// The order matters. The weak pointers expire before the sign-on is cancelled, so a coroutine
// woken by the cancel already sees that the object is gone. The view's handlers are cut off before
// the window is destroyed, since teardown could otherwise call them with a dying object. The
// context goes last, after the view that uses it.
ForumWindow::~ForumWindow() {
  *alive_ = false;
  alive_.reset();
  if (signOn_) signOn_->cancel();
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(context_);
}

std::string ForumWindow::theme() const { return themeFor(store_.appearance(), look_); }

// Empty before the first opening and after a clear, when there is no label.
std::string ForumWindow::status() const {
  return status_ != nullptr ? gtk_label_get_text(GTK_LABEL(status_)) : std::string();
}

// Builds a script that sets the page's colour scheme and posts the theme to the page, for example
// {"theme":"dark","type":"marrowby-theme"}. The theme is also placed between single quotes as it
// is, so it must be a plain word such as dark. The message goes to the page's own origin only.
std::string ForumWindow::themeScript(const std::string& theme) {
  Json message = Json::object();
  message["theme"] = theme;
  message["type"] = "marrowby-theme";
  std::string text;
  try {
    text = writeJson(message);
  } catch (...) {
    text = "{}";
  }
  return "document.documentElement.style.colorScheme = '" + theme + "'; window.postMessage(" + text +
         ", location.origin);";
}

void ForumWindow::showStatus(const std::string& message) {
  if (status_ != nullptr) gtk_label_set_text(GTK_LABEL(status_), message.c_str());
}

// Shared by both failure handlers; the same sentence is shown in the window and announced, so it
// also reaches a student who is not looking at the status line.
void ForumWindow::loadFailed() {
  showStatus(kForumLoadFailed);
  announcements_.forumMessage(kForumLoadFailed);
}

void ForumWindow::showFailure(NetworkFailure failure, const char* uri) {
  if (view_ == nullptr) return;
  const std::string page = loadFailedPage(networkSentence(failure), theme());
  // Shown in place of the failed address, so Reload tries that address again.
  webkit_web_view_load_alternate_html(view_, page.c_str(), uri != nullptr ? uri : "about:blank", nullptr);
}

void ForumWindow::back() {
  if (view_ != nullptr) webkit_web_view_go_back(view_);
}
void ForumWindow::forward() {
  if (view_ != nullptr) webkit_web_view_go_forward(view_);
}
void ForumWindow::reload() {
  if (view_ != nullptr) webkit_web_view_reload(view_);
}
// Opens the forum's entry address, not the page now on view, and without the app's sign-in. It
// needs no view, unlike the three actions above.
void ForumWindow::openInBrowser() { links_.openLink(policy_.entry(theme())); }

// Sets the cookies in the store, replaces the script for coming pages, then runs it in the page
// already shown. It is used before the first load, when there is no page yet, and again after each
// finished load.
Task<void> ForumWindow::updateTheme() {
  std::weak_ptr<bool> alive = alive_;
  const std::string current = theme();
  // Copies and references that stay valid through the awaits, even across
  // a clear() or the end of this object.
  const std::array<std::string, 2> hosts = policy_.hosts();
  // The extra references let the cookie loop finish even if a clear replaces the context or the
  // object is destroyed meanwhile.
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_ref(context_));
  WebKitCookieManager* manager = WEBKIT_COOKIE_MANAGER(g_object_ref(cookieManager(context)));
  const std::array<std::pair<std::string, std::string>, 2> cookies = {
      std::pair<std::string, std::string>("marrowby_theme", current),
      std::pair<std::string, std::string>("marrowby_embed", "1")};
  // Two hosts and two cookies make four additions, one after another. The theme and embed cookies
  // are needed on both hosts because a host-only cookie is not sent to the other.
  for (const std::string& host : hosts) {
    for (const auto& [name, value] : cookies) {
      // A bare host (no leading dot) makes a host-only cookie.
      SoupCookie* cookie =
          soup_cookie_new(name.c_str(), value.c_str(), host.c_str(), "/", static_cast<int>(kThemeCookieSeconds));
      if (cookie == nullptr) continue;
      soup_cookie_set_secure(cookie, TRUE);
      try {
        co_await addCookie(manager, cookie);
      } catch (...) {
        // A cookie the engine refuses is skipped.
      }
      // Freed only here, once the addition has ended in success or failure; the `continue` above
      // skips it because there is nothing to free.
      soup_cookie_free(cookie);
    }
  }
  unrefWhenIdle(manager);
  unrefWhenIdle(context);
  // The weak pointer is tested first, since reading `view_` is valid only while the object lives.
  // A clear during the loop leaves the object alive but the view null.
  if (alive.expired() || view_ == nullptr) co_return;

  const std::string script = themeScript(current);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Without this each call would add another script, and a new page would run the outdated themes
  // as well as the current one.
  webkit_user_content_manager_remove_all_scripts(content);
  // Running at document start sets the colours before the page's own scripts run. Frames inside
  // the page do not get it.
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  const char* uri = webkit_web_view_get_uri(view_);
  // The script is run only in a forum page. With nothing loaded yet, the injected copy above does
  // the work at the next load.
  if (uri == nullptr || !policy_.approved(std::string_view(uri))) co_return;
  // A clear can destroy the window during the evaluation; this reference keeps the view valid
  // until the result is in. No member is touched afterwards.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(view_));
  try {
    co_await evaluate(view, script);
  } catch (...) {
    // The page's answer does not matter.
  }
  g_object_unref(view);
}

// Builds the view, toolbar and window once. Later openings reuse them and ignore `parent`, until a
// clear sets the view back to null.
void ForumWindow::makeForum(GtkWindow* parent) {
  if (view_ != nullptr) return;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context and the content manager can be set only while the view is being constructed, hence
  // the generic constructor. The view takes its own references, so the local ones are dropped
  // below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                       "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  keepContext(view_, context_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Signals::decidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Signals::create), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&Signals::loadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&Signals::tlsFailed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Signals::loadChanged), this);

  window_ = hiddenOnCloseWindow("Marrowby Forum", kWidth, kHeight, kMinWidth, kMinHeight);

  GtkWidget* toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kToolbarSpacing);
  gtk_widget_set_margin_start(toolbar, kToolbarInset);
  gtk_widget_set_margin_end(toolbar, kToolbarInset);
  gtk_widget_set_margin_top(toolbar, kToolbarTop);
  // A width of -1 leaves the width to the layout; the height is a minimum, so a status line that
  // wraps can still make the toolbar taller.
  gtk_widget_set_size_request(toolbar, -1, kToolbarHeight);
  gtk_box_pack_start(GTK_BOX(toolbar), toolbarButton("Back", &Signals::back, this), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar), toolbarButton("Forward", &Signals::forward, this), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar), toolbarButton("Reload", &Signals::reload, this), FALSE, FALSE, 0);
  // Stays until the opening has its address and replaces it with the result.
  status_ = gtk_label_new("Opening forum\u2026");
  // The status line wraps rather than cut its sentence: the end of the
  // sentence is what to do next, and an ellipsis hid it at the window's own
  // width.
  gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(status_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_width_chars(GTK_LABEL(status_), kStatusMinChars);
  gtk_label_set_xalign(GTK_LABEL(status_), 0.0f);
  gtk_widget_set_hexpand(status_, TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "label { font-size: 11pt; }", -1, nullptr);
  // Attached to this label's own style context, so other labels keep their font size.
  gtk_style_context_add_provider(gtk_widget_get_style_context(status_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_style_context_add_class(gtk_widget_get_style_context(status_), "dim-label");
  // The label takes all the spare width, which pushes the browser button to the far end.
  gtk_box_pack_start(GTK_BOX(toolbar), status_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(toolbar), toolbarButton("Open in browser", &Signals::external, this), FALSE, FALSE, 0);

  GtkWidget* content_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(content_box), toolbar, FALSE, FALSE, 0);
  gtk_widget_set_margin_top(GTK_WIDGET(view_), kToolbarTop);
  gtk_box_pack_start(GTK_BOX(content_box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_box);
  // Shows the contents but not the window itself, which stays hidden until the opening presents
  // it.
  gtk_widget_show_all(content_box);
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
}

// Prepares the window, tries the sign-on if there is a school account, and loads the address. A
// failed sign-on still opens the forum as a guest; only a second opening at the same time, or a
// cancelled one, ends without a load.
Task<ForumOpening> ForumWindow::open(GtkWindow* parent) {
  if (opening_) throw AppError(kForumAlreadyOpening);
  opening_ = true;
  // Lowers the flag on every way out, including exceptions. The flag belongs to the object, so it
  // is written only if the object still exists.
  struct Done {
    std::weak_ptr<bool> alive;
    bool* opening;
    ~Done() {
      if (!alive.expired()) *opening = false;
    }
  } done{alive_, &opening_};
  // Taken before the first wait. If it was 3 and a clear makes it 4, the checks below stop this
  // opening from using a window that has been destroyed.
  const std::uint64_t generation = generation_;
  std::weak_ptr<bool> alive = alive_;

  makeForum(parent);
  // Awaited before the load so that the very first request already carries the theme and embed
  // cookies.
  co_await updateTheme();
  if (alive.expired() || generation_ != generation) throw CancelledError();

  std::string address = policy_.entry(theme());
  std::string message = kForumGuest;
  if (school_.account()) {
    auto cancel = CancelToken::create();
    signOn_ = cancel;
    try {
      address = co_await signIn(cancel);
      message = kForumSignInRequested;
    } catch (const CancelledError&) {
      // Must be caught ahead of the general case, or a cancelled opening would carry on as a
      // guest.
      throw;
    } catch (...) {
      // The theme is read again because it may have changed during the wait.
      address = policy_.entry(theme());
      message = kForumGuestUnavailable;
    }
    // The token is dropped only if it is still this opening's own; a clear may already have taken
    // it.
    if (!alive.expired() && signOn_ == cancel) signOn_.reset();
  }
  if (alive.expired() || generation_ != generation) throw CancelledError();

  showStatus(message);
  gtk_window_present(GTK_WINDOW(window_));
  webkit_web_view_load_uri(view_, address.c_str());
  announcements_.forumMessage(message);
  ForumOpening opened;
  opened.message = message;
  co_return opened;
}

// Trades the school session for a forum address: it picks the cookies to forward, posts them to
// the primary host and checks the address in the reply. Any step may throw, and the opening then
// turns everything but a cancel into a guest visit.
Task<std::string> ForumWindow::signIn(std::shared_ptr<CancelToken> cancel) {
  const std::optional<school::Account> account = school_.account();
  std::optional<std::vector<HttpCookie>> jar = school_.cookies();
  if (!account || !jar) throw AppError(kSchoolSessionNeeded);
  // Points into the local copy of the account, which lives in the coroutine's frame through the
  // wait.
  const std::string* baseUrl = &account->baseUrl;
  // Whole seconds, the unit in which cookie expiry is compared; a fraction is cut off, so 100.9
  // becomes 100.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  const std::vector<HttpCookie> cookies = forwardedCookies(*jar, *baseUrl, now);
  HttpRequest request;
  request.method = "POST";
  request.url = policy_.origin() + "/sso/marrowby/issue";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = signOnBody(cookies, theme(), *baseUrl);
  request.timeout = kUserRequestTimeout;
  // The size limit applies to the reply, and the token lets a clear or the destructor stop the
  // request.
  const std::string reply = co_await http_.bounded(std::move(request), kSignOnReplyMaxBytes, std::move(cancel));
  co_return policy_.consumptionURL(signOnReplyUrl(reply));
}

// Forgets the forum session. All members are reset before the only wait, so a new opening can
// begin while the old data is still being erased, and nothing after the wait touches the object.
Task<void> ForumWindow::clear() {
  // Raised before the cancel, so an opening that wakes up finds itself out of date.
  ++generation_;
  if (signOn_) std::exchange(signOn_, nullptr)->cancel();
  if (view_ != nullptr) {
    webkit_web_view_stop_loading(view_);
    // Handlers go before the window does, so its destruction cannot call back into this object.
    // Destroying the window also destroys the view and label inside it, which is why all three
    // pointers are set to null together.
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    status_ = nullptr;
  }
  // The new context is in place at once; the old one is held only by this local until its data is
  // erased.
  WebKitWebContext* old = std::exchange(context_, webkit_web_context_new_ephemeral());
  try {
    co_await clearData(old);
  } catch (...) {
    // The old store is dropped either way.
  }
  unrefWhenIdle(old);
}

}  // namespace mb::services
