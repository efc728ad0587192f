// The user services against their fake hosts over real HTTPS in the test
// network namespaces (tests/peers/school/portal_netns.sh), with the fake
// portal's real session cookies for the forum sign-on, real WebKitGTK
// windows under Xvfb and a logging default browser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "base/core/app_error.h"
#include "services/campus_webkit.h"
#include "services/appearance_gtk.h"
#include "services/clock.h"
#include "services/forum_webkit.h"
#include "services/link_opener_gio.h"
#include "services/login_item_xdg.h"
#include "services/notice.h"
#include "services/reminder.h"
#include "services/settings.h"
#include "services/translation.h"
#include "services/user_http.h"
#include "services/user_store.h"
#include "tests/school/portal_fixture.h"
#include "tests/services/fakes.h"
#include "tests/support/error_of.h"
#include "tests/support/files.h"
#include "tests/support/gui_support.h"
#include "tests/support/page_script.h"

namespace mb::services {
namespace {

using test::Outcome;

// The status line of a forum page that failed to load, as the student reads it.
constexpr const char* kLoadFailedSentence = "The forum could not load. Check your connection and try Reload.";

// The fifth host is a second forum address. It gets the same theme cookies as forum.test, yet the
// guarded fetch refuses it and a sign-on reply that points to it leaves the student a guest.
const ServiceHosts kHosts{"translate.test", "mymemory.test", "service.test", "forum.test", "forum.xn--fiqs8s"};

// The script that main() writes appends to this same path, so both must derive it here.
// XDG_CONFIG_HOME has to be set, because a path cannot be built from a null pointer.
std::filesystem::path browserLog() {
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "browser.log";
}

// These small wrappers turn each service's own result type into Json, so that one Outcome type can
// hold all of them. They catch nothing: an exception of the inner task passes through co_await and
// the test reads it as the outcome's error.
Task<Json> asJson(Task<std::string> task) {
  std::string body = co_await std::move(task);
  Json out = Json::object();
  out["body"] = body;
  co_return out;
}

// Flattens the translation into an object so a test can compare all three fields in one EXPECT_EQ.
Task<Json> translated(Task<Translation> task) {
  Translation t = co_await std::move(task);
  Json out = Json::object();
  out["text"] = t.text;
  out["detectedLanguage"] = t.detectedLanguage;
  out["provider"] = t.provider;
  co_return out;
}

// Keeps the opened flag beside the message, since a guest opening also ends without an error and
// differs in its message.
Task<Json> opened(Task<ForumOpening> task) {
  ForumOpening o = co_await std::move(task);
  Json out = Json::object();
  out["message"] = o.message;
  out["opened"] = o.opened;
  co_return out;
}

// A task without a value still has to yield some Json, so success is an empty object and only the
// error tells the tests anything.
Task<Json> done(Task<void> task) {
  co_await std::move(task);
  co_return Json::object();
}

// Waits for the save to finish, so a test that runs this can look at the effects of the new
// settings next.
Task<Json> saved(Task<Settings> task) {
  Settings s = co_await std::move(task);
  co_return s.toJson();
}

// The cookies the forum's web context holds for an address, as name=value.
Task<Json> contextCookies(WebKitWebContext* context, std::string uri) {
  // The manager is borrowed from the context and is not released here. The address is taken by
  // value so that the coroutine's own frame keeps it alive while the request is pending.
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
  // The lambdas capture by reference, which holds because the coroutine frame they point into
  // stays suspended, not destroyed, until the callback resumes it.
  GList* list = co_await GioAwait(
      [&](GAsyncReadyCallback ready, gpointer data) {
        webkit_cookie_manager_get_cookies(manager, uri.c_str(), nullptr, ready, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_cookie_manager_get_cookies_finish(manager, result, error); });
  Json out = Json::array();
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* cookie = static_cast<SoupCookie*>(l->data);
    out.push_back(std::string(soup_cookie_get_name(cookie)) + "=" + soup_cookie_get_value(cookie) + "@" +
                  soup_cookie_get_domain(cookie) + (soup_cookie_get_secure(cookie) ? ";secure" : ""));
  }
  // The finish call hands over both the list and its cookies, so each element is freed along with
  // the list. The strings above are already copies.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  co_return out;
}

// Whether the page sees a dark preference (matchMedia), as text.
Task<Json> prefersDark(WebKitWebView* view) {
  // A length of -1 tells WebKit that the script ends at its null byte. The query is answered by
  // the page itself, so it shows what a style sheet there would see.
  JSCValue* value = co_await GioAwait(
      [&](GAsyncReadyCallback ready, gpointer data) {
        webkit_web_view_evaluate_javascript(view, "matchMedia('(prefers-color-scheme: dark)').matches", -1, nullptr,
                                            nullptr, nullptr, ready, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_evaluate_javascript_finish(view, result, error); });
  Json out = Json::object();
  out["dark"] = jsc_value_to_boolean(value) != FALSE;
  // The finish call returns a reference that belongs to the caller, so it is dropped once the
  // boolean has been read.
  g_object_unref(value);
  co_return out;
}

// Clicks an element of the page by its id.
Task<Json> clickIn(WebKitWebView* view, std::string id) {
  // The id is pasted between single quotes without escaping, so it must not contain a quote. An id
  // that the page lacks makes the script throw on null, and the finish call then reports an error
  // instead of clicking nothing unnoticed.
  const std::string script = "document.getElementById('" + id + "').click();";
  JSCValue* value = co_await GioAwait(
      [&](GAsyncReadyCallback ready, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, ready, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_evaluate_javascript_finish(view, result, error); });
  // The value of click() is of no interest, but the reference still has to be released.
  if (value != nullptr) g_object_unref(value);
  co_return Json::object();
}

// The text of an element of the page by its id, "" when there is none.
Task<Json> textIn(WebKitWebView* view, std::string id) {
  // For a missing element the lookup gives null, the empty object takes its place, its textContent
  // is undefined and the last alternative yields "". The script therefore does not throw, and
  // callers can poll for an element that is yet to appear.
  const std::string script = "(document.getElementById('" + id + "') || {}).textContent || ''";
  JSCValue* value = co_await GioAwait(
      [&](GAsyncReadyCallback ready, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, ready, data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_evaluate_javascript_finish(view, result, error); });
  // The string is newly allocated and needs g_free, while the value itself is a GObject and needs
  // its own unref. The text is copied into the Json before either is released.
  char* text = jsc_value_to_string(value);
  Json out = Json::object();
  out["text"] = std::string(text != nullptr ? text : "");
  g_free(text);
  g_object_unref(value);
  co_return out;
}

// Fixture that wires the real services together over the portal fixture's store and client, with
// fakes for the clock, the notification center, the login item and the announcements. Each test
// gets fresh services, built in SetUp and taken down in TearDown in the reverse direction.
class ServicesHostsTest : public test::PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    // The keys the app's store starts with.
    const Json defaults = test::storeDefaults();
    // Fills in only the keys that are absent, so whatever the base fixture has already put in the
    // store is kept.
    for (const auto& [key, value] : defaults.items()) {
      if (!store->value().contains(key)) store->set(key, value);
    }
    // The order follows the constructor arguments: each service dereferences those made before it,
    // and SettingsService comes last because it takes the reminders, the forum and the campus
    // window.
    users = std::make_unique<UserStore>(*store);
    http = std::make_unique<UserHttp>(kHosts);
    translator = std::make_unique<Translator>(*http, kHosts);
    look = std::make_unique<GtkWindowLook>();
    forum = std::make_unique<ForumWindow>(*users, *client, *http, *look, browser, announcements, kHosts, clock);
    campus = std::make_unique<CampusWindow>(*users, *look);
    reminders = std::make_unique<ReminderService>(*users, center, clock);
    settings = std::make_unique<SettingsService>(*users, loginItem, *look, *reminders, *forum, *campus, announcements);
    // The log lies outside the test's own state and the browser script only appends, so lines of
    // an earlier test would spoil the exact comparisons.
    std::filesystem::remove(browserLog());
  }
  void TearDown() override {
    // Let the views' last page work and theme updates settle first.
    test::loopFor(std::chrono::milliseconds(300));
    // SettingsService goes first because it was given the three services reset after it. All four
    // must be gone before the base class tears down, since the fixture's members would otherwise
    // live on until its destructor, which runs after TearDown.
    settings.reset();
    reminders.reset();
    campus.reset();
    forum.reset();
    PortalTest::TearDown();
  }

  // Runs one guarded request to its end. The outcome holds either the body under "body" or the
  // sentence of the refusal.
  Outcome fetch(const std::string& url, std::size_t maximum) {
    HttpRequest request;
    request.url = url;
    return run(asJson(http->bounded(std::move(request), maximum)));
  }
  // A decoded query value of a logged request (GLib's form decoding keeps "+").
  static std::string queryValue(const Json& entry, const std::string& key) {
    // Percent escapes are decoded, but a plus sign is not turned into a blank. A client that sent
    // blanks as "+" would therefore fail the comparisons with the original text.
    GHashTable* table = g_uri_parse_params(entry["query"].get<std::string>().c_str(), -1, "&",
                                           G_URI_PARAMS_NONE, nullptr);
    // Distinguishes a key that was not sent, or a query that does not parse, from one sent with an
    // empty value.
    std::string out = "<absent>";
    if (table != nullptr) {
      // The value belongs to the table, so it is copied before the table is released.
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(table, key.c_str()))) out = v;
      g_hash_table_unref(table);
    }
    return out;
  }
  // The window is null after clear(), so the pointer is tested before GTK is asked.
  bool visible() const { return forum->window() != nullptr && gtk_widget_get_visible(forum->window()); }
  // The forum's status line: the toolbar's label that shows the status text.
  static GtkWidget* labelShowing(GtkWidget* widget, const std::string& text) {
    // Searches depth first for an exact text. A label ends its branch whether it matches or not;
    // containers are searched child by child until one branch gives a result.
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget)) == text ? widget : nullptr;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
        found = labelShowing(GTK_WIDGET(c->data), text);
      }
      // Frees only the list cells. The child widgets still belong to their container, so the
      // pointer returned stays valid as long as the window keeps the label.
      g_list_free(children);
    }
    return found;
  }
  // Fails unless the status line shows its whole sentence in the window at
  // its own size: no ellipsis, and every line within the label's height.
  void expectStatusWhole() {
    // A failed ASSERT leaves this helper and not the test that called it, so the caller goes on
    // with its next step.
    GtkWidget* label = labelShowing(forum->window(), forum->status());
    ASSERT_NE(label, nullptr) << forum->status();
    int height = 0;
    // The height is measured anew on each try, because a wrapped text's height depends on the
    // width the label has been given, and that settles only after the window is mapped and laid
    // out. The last measurement also appears in the failure message.
    ASSERT_TRUE(waitFor([&] {
      pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), nullptr, &height);
      return gtk_widget_get_mapped(label) && gtk_widget_get_allocated_width(forum->window()) == ForumWindow::kWidth &&
             gtk_widget_get_allocated_height(label) >= height;
    })) << "the label is " << gtk_widget_get_allocated_height(label) << " high for " << height;
    // A shortened text would fit the label's height easily, so the height check alone could not
    // prove that the whole sentence is shown.
    EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label)))) << forum->status();
    int width = 0;
    // A long sentence must wrap within the fixed size and not make the window grow. The height
    // variable is reused here for the window.
    gtk_window_get_size(GTK_WINDOW(forum->window()), &width, &height);
    EXPECT_EQ(width, ForumWindow::kWidth);
    EXPECT_EQ(height, ForumWindow::kHeight);
  }
  void screenshot(const std::string& name) {
    const std::string dir = std::string(MB_BINARY_DIR) + "/test-artifacts";
    std::filesystem::create_directories(dir);
    test::loopFor(std::chrono::milliseconds(800));  // let the page paint
    const std::string path = dir + "/" + name;
    // Captures the root window, so the picture holds the whole display and not just the window
    // under test. The program needs its full path, because the default spawn flags do not search
    // PATH.
    const char* argv[] = {"/usr/bin/import", "-window", "root", path.c_str(), nullptr};
    gint status = -1;
    g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                 &status, nullptr);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }

  // The members are declared so that what others are built from comes first. C++ destroys them in
  // reverse, so the clock, the fakes and the store wrapper outlive the services made from them.
  // Keep that order when adding a member.
  test::FixedClock clock{std::chrono::system_clock::now()};
  test::FakeCenter center;
  test::FakeLoginItem loginItem;
  // Collects what the services announce, in order, so tests can look at the last forum sentence or
  // count the notices.
  test::RecordingAnnouncements announcements;
  DefaultBrowser browser;
  std::unique_ptr<UserStore> users;
  std::unique_ptr<UserHttp> http;
  std::unique_ptr<Translator> translator;
  std::unique_ptr<GtkWindowLook> look;
  std::unique_ptr<ForumWindow> forum;
  std::unique_ptr<CampusWindow> campus;
  std::unique_ptr<ReminderService> reminders;
  std::unique_ptr<SettingsService> settings;
};

// ---- the guarded fetch ----

TEST_F(ServicesHostsTest, FetchRefusesBeforeSendingAndCapsWhileStreaming) {
  // An empty error means the fetch must succeed, and the byte count is compared only then.
  struct Case {
    std::string url;
    std::size_t maximum;
    std::string error;
    std::size_t bytes;
  };
  // The first two sentences belong to refusals made before anything is sent, the third to answers
  // that arrived but were not accepted. The loop uses this difference to decide when the request
  // log must not have grown.
  const std::string secure = "A secure service address is required.";
  const std::string notAllowed = "The service address is not allowed.";
  const std::string failed = "The remote service failed or returned an oversized response.";
  // The sizes sit on the limits: 3 bytes fit into 10, 11 do not, and 100000 streamed bytes fit
  // exactly where 100001 do not. A chunked answer declares no length up front, so its excess shows
  // only while the bytes arrive, and it has its own sentence. Host names compare without regard to
  // case, and port 443 counts as the default.
  const Case cases[] = {
      {"HTTPS://service.test/test/body?size=1", 10, secure, 0},
      {"http://service.test/test/body?size=1", 10, secure, 0},
      {"https://user@service.test/test/body?size=1", 10, secure, 0},
      {"https://:pw@service.test/test/body?size=1", 10, secure, 0},
      {"https://service.test:8443/test/body?size=1", 10, notAllowed, 0},
      {"https://forum.xn--fiqs8s/", 10, notAllowed, 0},
      {"https://portal.test/public/", 10, notAllowed, 0},
      {"https://SERVICE.TEST:443/test/body?size=3", 10, "", 3},
      {"https://service.test/test/status?code=204", 10, "", 0},
      {"https://service.test/test/status?code=500", 10, failed, 0},
      {"https://service.test/test/redirect?to=https://service.test/test/body", 10, failed, 0},
      {"https://service.test/test/body?size=11", 10, failed, 0},
      {"https://service.test/test/body?size=100000&chunked=1", 100000, "", 100000},
      {"https://service.test/test/body?size=100001&chunked=1", 100000,
       "The remote response exceeded the size limit.", 0},
  };
  // Four cases reach /test/body: those of 3, 11, 100000 and 100001 bytes. Had the redirect been
  // followed there would be a fifth request, which the count after the loop would show.
  for (const Case& c : cases) {
    // The log keeps growing across the cases, so each one is compared with the count just before
    // it.
    const std::size_t before = requests().size();
    Outcome o = fetch(c.url, c.maximum);
    EXPECT_EQ(o.error, c.error) << c.url;
    if (c.error.empty()) {
      EXPECT_EQ((*o.value)["body"].get<std::string>().size(), c.bytes) << c.url;
    }
    if (c.error == secure || c.error == notAllowed) {
      EXPECT_EQ(requests().size(), before) << c.url << ": nothing may be sent";
    }
  }
  // No redirect was followed, and no cookie travels between requests.
  EXPECT_EQ(requestsTo("/test/body").size(), 4u);
  // Visits the cookie address first, so that the echo request after it would carry a cookie if the
  // client kept any.
  ASSERT_EQ(fetch("https://service.test/test/cookie", 100).error, "");
  Outcome echo = fetch("https://service.test/test/echo", 100);
  ASSERT_EQ(echo.error, "");
  // The echoed cookie is null, which is what a default Json compares equal to, so no such header
  // was sent.
  EXPECT_EQ(Json::parse((*echo.value)["body"].get<std::string>())["cookie"], Json());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the header begins with the prefix.
  for (const Json& r : requestsTo("/test/echo")) EXPECT_EQ(header(r, "User-Agent").rfind("Marrowby/", 0), 0u);
}

// ---- translation ----

TEST_F(ServicesHostsTest, TranslatesWithThePrimaryAndFallsBackPieceByPiece) {
  // Holds characters with a meaning in a query string, quotes, and an emoji family of three
  // figures joined by two zero-width joiners, which must not be split or escaped wrongly.
  const std::string text = "C++ & R&D: 100% \"quoted\" \U0001F468\u200D\U0001F469\u200D\U0001F467 =?";
  Outcome o = run(translated(translator->translate({text, "zh-Hans", "en"})));
  ASSERT_EQ(o.error, "");
  // The detected language is not the requested zh-Hans, so the source setting is not simply copied
  // into the result.
  EXPECT_EQ(*o.value, (Json{{"text", "[en] " + text}, {"detectedLanguage", "en"}, {"provider", "Google Translate"}}));
  auto primary = requestsTo("/translate_a/single");
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_EQ(queryValue(primary[0], "q"), text);  // "+", "&" and the emoji arrive intact
  // The app's zh-Hans becomes zh-CN on the wire; further down zh-Hant becomes zh-TW and auto
  // becomes autodetect.
  EXPECT_EQ(queryValue(primary[0], "sl"), "zh-CN");
  EXPECT_EQ(queryValue(primary[0], "tl"), "en");
  EXPECT_EQ(queryValue(primary[0], "client"), "gtx");

  // With the primary answering 503, the text of 2 blanks, 1000 letters and a newline goes to the
  // fallback in pieces of up to 450 characters. The first piece holds 2 blanks and 448 letters,
  // the second 450 letters, the last 102 letters and the newline.
  setControl({{"translate_status", 503}});
  const std::string letters = "  " + std::string(1000, 'x') + "\n";
  o = run(translated(translator->translate({letters, "auto", "zh-Hant"})));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ((*o.value)["provider"], "MyMemory");
  auto pieces = requestsTo("/get");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(queryValue(pieces[0], "q"), std::string(448, 'x'));  // the first chunk's blanks stay outside
  EXPECT_EQ(queryValue(pieces[1], "q"), std::string(450, 'x'));
  EXPECT_EQ(queryValue(pieces[2], "q"), std::string(102, 'x'));
  EXPECT_EQ(queryValue(pieces[0], "langpair"), "autodetect|zh-TW");
  // The fake puts its language pair before each piece, which makes the joins visible. The leading
  // blanks and the final newline are not sent but come back in their places, so the text keeps its
  // outer spacing.
  EXPECT_EQ((*o.value)["text"], "  <autodetect|zh-TW> " + std::string(448, 'x') + "<autodetect|zh-TW> " +
                                    std::string(450, 'x') + "<autodetect|zh-TW> " + std::string(102, 'x') + "\n");

  // The fallback's references are decoded.
  o = run(translated(translator->translate({"Tom & Jerry's", "en", "de"})));
  ASSERT_EQ(o.error, "");
  // The 503 of the primary is still in force, which the fallback's language pair in the text
  // confirms.
  EXPECT_EQ((*o.value)["text"], "<en|de> Tom & Jerry's");

  // Now both providers fail, so the student gets the one sentence that covers an outage as well as
  // a used-up quota.
  setControl({{"translate_status", 503}, {"mymemory_quota", true}});
  EXPECT_EQ(run(translated(translator->translate({"hello", "en", "de"}))).error,
            "Translation providers are unavailable or their free quota has been reached. Try again later.");
  // Both providers are still failing here, yet the answer is the sentence about the input, so a
  // blank text is refused on its own account.
  EXPECT_EQ(run(translated(translator->translate({" ", "en", "de"}))).error,
            "Enter text and choose a target language.");

  // A cancelled translation stays a cancellation.
  auto cancel = CancelToken::create();
  setControl({{"hold", {{"/translate_a/single", (dir->path() / "never").string()}}}});
  // Started and not run, because run() would wait for an answer that is being held back.
  auto outcome = start(translated(translator->translate({"hello", "en", "de"}, cancel)));
  // Cancelling only after the fake has the request makes sure that it hits a translation already
  // on the wire, not one that has yet to begin.
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/translate_a/single"); }));
  cancel->cancel();
  ASSERT_TRUE(waitFor([&] { return outcome->done; }));
  // A cancellation taken for an ordinary failure of the primary would have gone on to the fallback
  // instead of ending with this message.
  EXPECT_EQ(outcome->error, CancelledError().message());
}

// ---- notice ----

TEST_F(ServicesHostsTest, NoticeIsCheckedStoredAndAnnouncedOrKeptSilently) {
  // Each family is one visible character made of five code points and 18 bytes. The id of 128
  // families thus has 640 code points and 2304 bytes and is still accepted, while one more letter
  // is too much: the limit counts characters as the reader sees them.
  std::string family;
  for (int i = 0; i < 128; ++i) family += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    Json control;
    std::optional<Notice> expected;  // nullopt: the previous one stays
  };
  // The order matters. The first two answers are accepted, and each refusal after them must leave
  // the notice of the second in place.
  const Case cases[] = {
      {"default", Json::object(), Notice{"42", "Welcome back", "Classes resume on Monday.", "info"}},
      {"limits", {{"notice", Json{{"id", family}, {"title", ""}, {"content", ""}, {"type", "error"}}.dump()}},
       Notice{family, "", "", "error"}},
      {"id over the limit", {{"notice", Json{{"id", family + "x"}, {"title", ""}, {"content", ""}}.dump()}},
       std::nullopt},
      {"not JSON", {{"notice", "<html>"}}, std::nullopt},
      {"an array", {{"notice", "[]"}}, std::nullopt},
      {"server error", {{"notice_status", 500}}, std::nullopt},
      {"a redirect", {{"redirects", {{"/notice.json", "https://service.test/other.json"}}}}, std::nullopt},
      {"65537 bytes",
       {{"notice", Json{{"id", "big"}, {"title", ""}, {"content", std::string(65537 - 38, 'a')}}.dump()}},
       std::nullopt},
  };
  NoticeService notices(*users, *http, announcements, kHosts);
  EXPECT_EQ(notices.notice(), std::nullopt);
  // Carries the last accepted notice from case to case, so a refused answer is checked against
  // what came before it.
  std::optional<Notice> held;
  for (const Case& c : cases) {
    setControl(c.control);
    // An accepted notice must add exactly one announcement, a refused one none.
    const std::size_t announced = announcements.notices.size();
    // Even a refused or failed answer ends without an error, since a student who did not ask for a
    // notice should not be bothered by its failure.
    ASSERT_EQ(run(done(notices.fetch())).error, "") << c.name;
    if (c.expected) held = c.expected;
    EXPECT_EQ(notices.notice(), held) << c.name;
    // The service and the store must agree, because a later start reads the notice from the store.
    EXPECT_EQ(users->notice(), held) << c.name;
    EXPECT_EQ(announcements.notices.size(), announced + (c.expected ? 1 : 0)) << c.name;
  }
  // The next start shows the stored notice without a network.
  NoticeService again(*users, *http, announcements, kHosts);
  EXPECT_EQ(again.notice(), held);
  // Reads the file itself, which shows that the notice has left memory and reached the disk.
  Json onDisk = Json::parse(test::readFile(store->file()));
  EXPECT_EQ(onDisk["notice"]["id"], family);
}

// ---- forum ----

TEST_F(ServicesHostsTest, ForumSignsInWithTheSchoolSessionAndFollowsTheTheme) {
  // The forum sign-on forwards the portal's session, so the portal sign-in has to come first.
  ASSERT_EQ(run(client->connect(signInArgs())).error, "");
  Outcome o = run(opened(forum->open(nullptr)));
  ASSERT_EQ(o.error, "");
  const std::string requested = "Forum sign-in requested using your current PowerSchool session.";
  EXPECT_EQ(*o.value, (Json{{"message", requested}, {"opened", true}}));
  EXPECT_EQ(announcements.forum.back(), requested);
  EXPECT_EQ(forum->status(), requested);
  EXPECT_TRUE(visible());

  // What the sign-on sent: the portal's session cookies, as stored.
  auto issues = requestsTo("/sso/marrowby/issue", "POST");
  ASSERT_EQ(issues.size(), 1u);
  Json sent = Json::parse(body(issues[0]));
  // Writing the parsed body again must give the same bytes, which fixes the format as well as the
  // content.
  EXPECT_EQ(body(issues[0]), writeJson(sent));  // sorted keys, compact
  EXPECT_EQ(sent["next"], "/?embed=marrowby&theme=light");
  EXPECT_EQ(sent["schoolUrl"], "https://portal.test");
  // Name and domain are compared together and in order. The leading dot of the second domain has
  // to survive, as it marks a cookie valid for subdomains too.
  std::vector<std::string> forwarded;
  for (const Json& c : sent["cookies"]) forwarded.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>());
  EXPECT_EQ(forwarded, (std::vector<std::string>{"JSESSIONID@portal.test", "psaid@.portal.test"}));
  EXPECT_EQ(header(issues[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(issues[0], "Accept"), "application/json");
  // The school's cookies travel in the body only; the request itself carries no Cookie header.
  EXPECT_EQ(header(issues[0], "Cookie"), "<absent>");

  // The view followed the sign-in to the forum page, which got the theme
  // cookies and the theme message.
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/report").empty(); }));
  auto pages = requestsTo("/", "GET");
  ASSERT_FALSE(pages.empty());
  // The last page request is the one that counts, as the sign-in may have led through earlier
  // ones.
  const std::string cookies = header(pages.back(), "Cookie");
  EXPECT_NE(cookies.find("marrowby_theme=light"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("marrowby_embed=1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("forum_session=signed-in"), std::string::npos) << cookies;
  EXPECT_EQ(queryValue(requestsTo("/report").back(), "theme"), "light");
  EXPECT_EQ(*run(prefersDark(forum->view())).value, (Json{{"dark", false}}));
  screenshot("forum-window.png");

  // A dark appearance re-sets both cookies on both hosts and re-themes the page.
  Outcome s = run(saved(settings->save({.appearance = "dark"})));
  ASSERT_EQ(s.error, "");
  // The new theme reaches the page and comes back as a report in its own time, so the test waits
  // for a report that names it.
  ASSERT_TRUE(waitFor([&] {
    auto reports = requestsTo("/report");
    return !reports.empty() && queryValue(reports.back(), "theme") == "dark";
  }));
  for (const char* uri : {"https://forum.test/", "https://forum.xn--fiqs8s/"}) {
    Outcome jar = run(contextCookies(forum->context(), uri));
    ASSERT_EQ(jar.error, "");
    const Json& list = *jar.value;
    std::string host = std::string(uri).substr(8, std::string(uri).size() - 9);
    // The domain is expected without a leading dot, so the cookie is bound to exactly this host.
    EXPECT_NE(std::find(list.begin(), list.end(), Json("marrowby_theme=dark@" + host + ";secure")), list.end())
        << uri << " " << list;
    EXPECT_NE(std::find(list.begin(), list.end(), Json("marrowby_embed=1@" + host + ";secure")), list.end())
        << uri << " " << list;
  }
  // The page's own media query follows GTK's dark preference.
  EXPECT_EQ(*run(prefersDark(forum->view())).value, (Json{{"dark", true}}));
  screenshot("forum-window-dark.png");

  // "Open in browser" is the guest entry for the current theme.
  forum->openInBrowser();
  ASSERT_TRUE(waitFor([&] { return test::readFile(browserLog()).find("theme=dark") != std::string::npos; }));
  EXPECT_EQ(test::readFile(browserLog()), "https://forum.test/?embed=marrowby&theme=dark\n");
}

TEST_F(ServicesHostsTest, ForumLinksStayInTheForumOrGoToTheBrowser) {
  ASSERT_EQ(run(opened(forum->open(nullptr))).error, "");
  // A finished load alone is not enough: the report shows that the page's own script has run as
  // well.
  ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(forum->view()) && !requestsTo("/report").empty(); }));
  // A failed ASSERT inside the lambda leaves only the lambda, so the checks after the clicks still
  // run.
  auto click = [&](const std::string& id) {
    ASSERT_EQ(run(clickIn(forum->view(), id)).error, "") << id;
  };
  // Foreign addresses go to the browser, never one that carries a token,
  // and other schemes go nowhere.
  click("leak");
  click("mail");
  // Clicked last, so by the time its address is in the log the other two clicks have been made.
  click("foreign");
  ASSERT_TRUE(waitFor([&] { return !test::readFile(browserLog()).empty(); }));
  // Leaves time for a wrongly opened address to arrive late; the exact comparison would then find
  // a second line.
  test::loopFor(std::chrono::milliseconds(500));
  EXPECT_EQ(test::readFile(browserLog()), "https://other.test/outside\n");
  // A forum link for a new window opens in the forum view itself.
  click("same");
  // The address can be null, so it is tested before a string is made of it.
  ASSERT_TRUE(waitFor([&] {
    const char* uri = webkit_web_view_get_uri(forum->view());
    return uri != nullptr && std::string(uri) == "https://forum.test/t/2";
  }));
  // A file the view cannot show is not downloaded: the status says so.
  ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(forum->view()); }));
  // The element is looked up in the page the view has moved to, so the load had to end first; a
  // missing id would make the click fail.
  click("download");
  ASSERT_TRUE(waitFor([&] { return forum->status() == kLoadFailedSentence; }));
  EXPECT_EQ(announcements.forum.back(), kLoadFailedSentence);
  EXPECT_TRUE(requestsTo("/frame").empty());  // the foreign iframe never loaded
  // The browser script only logs addresses, so a request here could have come only from the view.
  EXPECT_TRUE(requestsTo("/outside").empty());
}

TEST_F(ServicesHostsTest, AForumPageThatDoesNotLoadShowsOurOwnPageWithThePlainSentence) {
  ASSERT_EQ(run(opened(forum->open(nullptr))).error, "");
  ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(forum->view()); }));
  // Loads the address straight into the view, past open(), so the failure is one of an ordinary
  // page and not of the sign-on.
  webkit_web_view_load_uri(forum->view(), "https://forum.test/dropped");
  ASSERT_TRUE(waitFor([&] { return forum->status() == kLoadFailedSentence; }));
  // Gives the element's text, or the error when the script could not run. During a page change
  // either one simply fails the comparison and the wait tries again.
  auto shown = [&](const char* id) {
    Outcome o = run(textIn(forum->view(), id));
    return o.value ? (*o.value)["text"].get<std::string>() : o.error;
  };
  // The status changes and the replacement page loads separately, so the reason needs a wait of
  // its own.
  ASSERT_TRUE(waitFor([&] { return shown("reason") == "The connection to the server failed."; }));
  // In place of the failed address, so Reload asks for it again.
  EXPECT_STREQ(webkit_web_view_get_uri(forum->view()), "https://forum.test/dropped");
  screenshot("forum-window-failed.png");
}

TEST_F(ServicesHostsTest, ForumOpensAsAGuestWhenTheSignOnFails) {
  const std::string unavailable =
      "Forum opened as a guest because PowerSchool session sign-in was unavailable. Sync PowerSchool and try again.";
  Outcome o = run(opened(forum->open(nullptr)));
  ASSERT_EQ(o.error, "");
  // No account at all.
  EXPECT_EQ((*o.value)["message"], "Forum opened as a guest. Connect and sync PowerSchool to sign in.");
  EXPECT_TRUE(requestsTo("/sso/marrowby/issue").empty());
  expectStatusWhole();

  // A stored account without a session of this run. The status line keeps
  // the sentence's advice at the end.
  store->set("school", Json{{"baseURL", "https://portal.test"}, {"username", "student"}});
  EXPECT_EQ((*run(opened(forum->open(nullptr))).value)["message"], unavailable);
  EXPECT_TRUE(requestsTo("/sso/marrowby/issue").empty());
  expectStatusWhole();
  screenshot("forum-window-guest.png");

  // From here on there is a live session, so the sign-on is really sent and each guest opening is
  // due to the reply.
  ASSERT_EQ(run(client->connect(signInArgs())).error, "");
  // A redirect status, a reply with a token of 65536 characters, a reply without an address, and
  // an address on the second forum host. Each must end in the same guest opening, without an
  // error.
  const Json cases[] = {
      {{"sso_status", 302}},
      {{"sso_reply", "{\"url\":\"https://forum.test/sso/consume?token=" + std::string(65536, 'a') + "\"}"}},
      {{"sso_reply", "{}"}},
      {{"sso_reply", R"({"url":"https://forum.xn--fiqs8s/sso/consume?token=a&next=/"})"}},
  };
  for (const Json& control : cases) {
    setControl(control);
    Outcome guest = run(opened(forum->open(nullptr)));
    ASSERT_EQ(guest.error, "") << control;
    EXPECT_EQ((*guest.value)["message"], unavailable) << control;
  }
  // One request for each of the four cases: the sign-on was tried every time and not repeated
  // after a failure.
  EXPECT_EQ(requestsTo("/sso/marrowby/issue").size(), 4u);
  // The guest loads the entry address.
  ASSERT_TRUE(waitFor([&] {
    // The guest entry has no token in its address, only the embed mark and the theme.
    const char* uri = webkit_web_view_get_uri(forum->view());
    return uri != nullptr && std::string(uri) == "https://forum.test/?embed=marrowby&theme=light";
  }));
}

TEST_F(ServicesHostsTest, SignOutDuringTheSignOnCancelsTheOpening) {
  ASSERT_EQ(run(client->connect(signInArgs())).error, "");
  setControl({{"hold", {{"/sso/marrowby/issue", (dir->path() / "release").string()}}}});
  // Started without waiting, so that the test can act while the sign-on is held back.
  auto first = start(opened(forum->open(nullptr)));
  // Makes sure that the first opening is in the middle of its request before the second one is
  // tried.
  ASSERT_TRUE(waitFor([&] { return loggedEvent("holding", "/sso/marrowby/issue"); }));
  // A second opening meanwhile is refused.
  EXPECT_EQ(run(opened(forum->open(nullptr))).error, "The forum is already opening.");
  // Signing out drops the account, and clear() then disposes of the window. The first opening must
  // end as cancelled instead of falling back to a guest window.
  client->logout();
  ASSERT_EQ(run(done(forum->clear())).error, "");
  ASSERT_TRUE(waitFor([&] { return first->done; }));
  EXPECT_EQ(first->error, CancelledError().message());
  EXPECT_EQ(forum->window(), nullptr);  // never shown, and gone with the clearing
  // The next opening starts from a new window, as a guest.
  setControl(Json::object());
  Outcome again = run(opened(forum->open(nullptr)));
  ASSERT_EQ(again.error, "");
  // This is the sentence for no account at all, not the one for a failed sign-on, so the sign-out
  // has taken effect.
  EXPECT_EQ((*again.value)["message"], "Forum opened as a guest. Connect and sync PowerSchool to sign in.");
}

// ---- campus ----

TEST_F(ServicesHostsTest, CampusDirectoryShowsTheBuildingOfARoom) {
  // The directory is drawn in English whatever the interface language.
  store->set("language", "zh");
  // The appearance and the accent both go into the page, so they are set before it is first drawn.
  ASSERT_EQ(run(saved(settings->save({.appearance = "dark", .accent = "pink"}))).error, "");
  CampusLookup found = campus->open("5218");
  EXPECT_EQ(found.building, 5);
  EXPECT_EQ(found.message, "Building 5: Brindlecourt \u00b7 Teaching & dining.");
  // The whole page is compared with one built from the appearance, the pink accent's color and the
  // building, so a wrong selection or theme would show.
  EXPECT_EQ(campus->page(), campusPage("dark", "#b43d82", 5));
  ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(campus->view()); }));
  EXPECT_TRUE(gtk_widget_get_visible(campus->window()));
  screenshot("campus-directory.png");

  // A new appearance redraws the open page and keeps the selection.
  ASSERT_EQ(run(saved(settings->save({.appearance = "light"}))).error, "");
  // Read right after the save has ended, without a wait: the redraw is part of saving.
  EXPECT_EQ(campus->page(), campusPage("light", "#b43d82", 5));
  EXPECT_EQ(test::errorOf([&] { campus->open(std::string(101, 'a')); }),
            "Keep the room name under 100 characters.");
  // Exactly 100 characters are still accepted. The name matches no building, which is an empty
  // result and not an error.
  EXPECT_EQ(campus->open(std::string(100, 'a')).building, std::nullopt);
}

// ---- both windows ----

// Runs a script in the page and gives its value as text.
Task<Json> pageValue(WebKitWebView* view, std::string script) {
  // The script must end in an expression, as its value is what comes back.
  co_return Json(co_await test::pageText(view, std::move(script)));
}

// Escape and Ctrl+W close the forum and the campus directory with the
// keyboard focus in the page, as GNOME's windows close; a page that handles
// Escape itself keeps it.
TEST_F(ServicesHostsTest, EscapeAndCtrlWCloseTheServiceWindows) {
  ASSERT_EQ(run(opened(forum->open(nullptr))).error, "");
  campus->open("5218");
  ASSERT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(forum->view()) && !webkit_web_view_is_loading(campus->view()); }));
  // Shows the window with the page focused (without a window manager the
  // focus may need asking again once the window is mapped).
  auto focusPage = [&](GtkWidget* window, WebKitWebView* view) {
    // Puts the focus on the view inside its window, so the keys pass through the page before the
    // window can act on them.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return waitFor([&] {
      if (gtk_window_has_toplevel_focus(GTK_WINDOW(window))) return true;
      // Presenting also shows a hidden window again, which the second case of each window relies
      // on after the first has closed it.
      gtk_window_present(GTK_WINDOW(window));
      return false;
    });
  };
  struct Case {
    const char* what;
    // The pointers are taken once and used for two cases each, so closing has to hide the window
    // and not destroy it.
    GtkWidget* window;
    WebKitWebView* view;
    const char* chord;
  };
  const Case cases[] = {{"campus", campus->window(), campus->view(), "Escape"},
                        {"campus", campus->window(), campus->view(), "ctrl+w"},
                        {"forum", forum->window(), forum->view(), "Escape"},
                        {"forum", forum->window(), forum->view(), "ctrl+w"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(focusPage(c.window, c.view)) << c.what;
    // Sends the keys to whatever has the keyboard focus, which is why the focus had to be
    // confirmed just before.
    test::pressKeys(c.chord);
    EXPECT_TRUE(waitFor([&] { return !gtk_widget_get_visible(c.window); })) << c.what << " " << c.chord;
  }

  // The page's own Escape: once the page has seen the key, the window has
  // had its answer, and it is still open.
  ASSERT_EQ(run(pageValue(forum->view(), "window.escapes = 0; addEventListener('keydown', (e) => {"
                                         " if (e.key === 'Escape') { e.preventDefault(); escapes++; } }, true); 'ok'"))
                .error,
            "");
  // The last case closed this window. It is shown again with the same page, whose counter was set
  // while it was hidden.
  ASSERT_TRUE(focusPage(forum->window(), forum->view()));
  test::pressKeys("Escape");
  std::string seen;
  // Without this wait the window could look open merely because the key had not arrived yet. A
  // script that fails gives an empty text and another try.
  ASSERT_TRUE(waitFor([&] {
    seen = run(pageValue(forum->view(), "String(window.escapes)")).value.value_or(Json("")).get<std::string>();
    return seen == "1";
  })) << seen;
  EXPECT_TRUE(visible());
  // The page keeps only Escape for itself, so Ctrl+W must still close the window.
  test::pressKeys("ctrl+w");
  EXPECT_TRUE(waitFor([&] { return !visible(); }));
}

}  // namespace
}  // namespace mb::services

// GTK first (the windows need the display), then a keyring for the whole
// run, and a logging default browser for https links.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The checking variant returns false when there is no display, where gtk_init would end the
  // program itself, so the message below can say what is needed.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("These tests need a display; run them under run_under_xvfb.sh.\n", stderr);
    return 1;
  }
  // Both variables must be set by the caller, as a path from a null pointer is undefined. They
  // should name directories of the test run, because files are written below them.
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  std::filesystem::create_directories(config);
  // GIO looks for desktop entries in this subdirectory of the data directory.
  std::filesystem::create_directories(data / "applications");
  const std::filesystem::path script = data / "log-browser.sh";
  // Appends one line per opened address, so a second opening would not go unnoticed. The log's
  // path is not quoted in the script and must therefore contain no blanks.
  mb::test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + mb::services::browserLog().string() + "\n");
  // The desktop entry runs the script directly, which needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The %u stands for the single address that reaches the script as its first argument. The
  // MimeType line declares that the entry handles both web schemes.
  mb::test::writeFile(data / "applications" / "marrowby-test-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                          " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  // Makes the entry the default for both schemes. It has to be in place before a test opens its
  // first link.
  mb::test::writeFile(config / "mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=marrowby-test-browser.desktop\n"
                      "x-scheme-handler/http=marrowby-test-browser.desktop\n");
  // Lives in main until the tests have ended. The fixture's static pointer only borrows it, so it
  // must be set before the first test runs and the object must not go out of scope earlier.
  mb::test::KeyringSession keyring;
  mb::test::PortalTest::sharedKeyring = &keyring;
  return RUN_ALL_TESTS();
}
