// The interface in the real app: this process runs the desktop app with the
// services of this build (the school client over a real gnome-keyring), the
// built bundle's page in WebKitGTK under Xvfb, against the fake portal in the
// test's network namespaces. Through the page only: sign in (a refused
// password first), see the week's schedule, open a course's assignments,
// and, once the portal ends its sessions, the failed sync's sentence.
// And a first start over the earlier build's Chromium-written data: the
// import's notes on the page. And a change of the interface's language: the
// menu bar and the engine's date fields follow it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge/workspace.h"
#include "app/composition.h"
#include "app/ui/app_delegate.h"
#include "app/ui/desktop_app.h"
#include "app/web/browser_host.h"
#include "base/async/executor.h"
#include "base/async/gio_await.h"
#include "base/async/timer.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "base/core/json_util.h"
#include "tests/school/keyring_session.h"
#include "tests/support/files.h"
#include "tests/support/page_script.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// Polls `script` until it gives `want`; throws with the last value after
// `timeout`, stretched by the time scale (the portal's sign-in makes six
// requests; all are local).
Task<void> waitForText(ApplicationDelegate* d, std::string script, std::string want, std::string what,
                       std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
  std::string last;
  for (;;) {
    last = co_await test::pageText(d->browser()->webView(), script);
    if (last == want) co_return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw AppError("Timed out waiting for " + what + "; the page gave '" + last + "'.");
    }
    co_await sleepFor(50ms);
  }
}

// Takes a picture of the main window into the test artefacts.
Task<void> screenshot(ApplicationDelegate* d, std::string name) {
  std::string folder = std::string(MB_BINARY_DIR) + "/test-artifacts/interface";
  g_mkdir_with_parents(folder.c_str(), 0755);
  std::string file = folder + "/" + name + ".png";
  std::string window = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(d->window()))));
  const char* argv[] = {"/usr/bin/import", "-window", window.c_str(), file.c_str(), nullptr};
  GPid pid = 0;
  bool done = false;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                     nullptr)) {
    throw AppError("import could not be started.");
  }
  // Taken while the loop runs, so the window can paint meanwhile.
  g_child_watch_add(pid, +[](GPid child, gint, gpointer flag) { g_spawn_close_pid(child); *static_cast<bool*>(flag) = true; },
                    &done);
  while (!done) co_await sleepFor(20ms);
}

// How many pixels of the date field `selector` draw differently from a copy
// of it made now, with the same value, just below it: a field the engine
// laid out in an earlier language differs from the copy, which it lays out
// in its present one. (The engine's fields are closed to the page's
// scripts, so the picture is what shows their language.)
Task<int> pixelsUnlikeANewCopy(ApplicationDelegate* d, std::string selector) {
  WebKitWebView* view = d->browser()->webView();
  const std::string rects = co_await test::pageText(view,
      "(() => { const f = document.querySelector(" + writeJson(Json(selector)) + ");"
      " const c = f.cloneNode(); c.id = 'copy-of-field'; c.value = f.value; f.after(c);"
      " f.scrollIntoView({ block: 'center' });"
      " return JSON.stringify([f, c].map((e) => { const r = e.getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })); })()");
  cairo_surface_t* shot = co_await GioAwait(
      [&](GAsyncReadyCallback done, gpointer data) {
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, done,
                                     data);
      },
      [&](GAsyncResult* result, GError** error) { return webkit_web_view_get_snapshot_finish(view, result, error); });
  co_await test::pageText(view, "document.getElementById('copy-of-field').remove(); 'ok'");
  // The engine gives the picture as 32-bit pixels in memory.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(shot, &cairo_surface_destroy);
  if (cairo_surface_get_type(shot) != CAIRO_SURFACE_TYPE_IMAGE) throw AppError("The snapshot is not an image.");
  cairo_surface_flush(shot);
  const int width = cairo_image_surface_get_width(shot), height = cairo_image_surface_get_height(shot);
  const Json boxes = parseJson(rects);
  auto at = [&](int box, int i) { return boxes.at(box).at(i).get<int>(); };
  const unsigned char* data = cairo_image_surface_get_data(shot);
  const int stride = cairo_image_surface_get_stride(shot);
  int differing = 0;
  for (int y = 0; y < at(0, 3); ++y) {
    for (int x = 0; x < at(0, 2); ++x) {
      const int x1 = at(0, 0) + x, y1 = at(0, 1) + y, x2 = at(1, 0) + x, y2 = at(1, 1) + y;
      if (x1 < 0 || x2 < 0 || y1 < 0 || y2 < 0 || x1 >= width || x2 >= width || y1 >= height || y2 >= height) {
        throw AppError("The field and its copy are not both in view: " + rects + ".");
      }
      const auto* p1 = reinterpret_cast<const std::uint32_t*>(data + y1 * stride) + x1;
      const auto* p2 = reinterpret_cast<const std::uint32_t*>(data + y2 * stride) + x2;
      if (*p1 != *p2) ++differing;
    }
  }
  co_return differing;
}

// Clicks an element of the page ('missing' while it is not there).
std::string click(const std::string& selector) {
  return "(() => { const e = document.querySelector(" + writeJson(Json(selector)) +
         "); if (!e) return 'missing'; e.click(); return 'ok'; })()";
}

// Opens a section through its navigation button and waits until it shows.
Task<void> open(ApplicationDelegate* d, std::string section) {
  co_await waitForText(d, click("#nav-" + section), "ok", "the " + section + " button");
  co_await waitForText(d, "String(!document.getElementById('panel-" + section + "').hidden)", "true",
                       "the " + section + " section");
}

// Chooses the interface's language through the page, as its settings do.
Task<void> chooseLanguage(ApplicationDelegate* d, std::string language) {
  co_await test::pageText(d->browser()->webView(),
                          "window.ZELL.native('settings.language', { language: '" + language + "' }); 'sent'");
  co_await waitForText(d, "document.documentElement.lang", language == "zh" ? "zh-CN" : "en", "the page's language");
}

std::string signInWith(const std::string& password) {
  return "(() => { const p = document.getElementById('panel-account');"
         " if (!p.querySelector('input[type=\"password\"]')) return 'missing';"
         " p.querySelector('input[autocomplete=\"url\"]').value = 'portal.test';"
         " p.querySelector('input[autocomplete=\"username\"]').value = 'student';"
         " p.querySelector('input[type=\"password\"]').value = " + writeJson(Json(password)) + ";"
         " p.querySelector('.account-sign-in button[type=\"submit\"]').click(); return 'ok'; })()";
}

// What the account page shows, in each language, when Sync now finds that
// the portal ended the session: the parser's sentence as it stands.
struct SessionEndedRow {
  const char* language;
  const char* sentence;
  const char* picture;
};
constexpr SessionEndedRow kSessionEnded[] = {
    {"en", "The school session ended before the schedule could be read. Sign in again.",
     "real-window-session-ended-en"},
    {"zh", "学校会话已结束，未能读取课表。请重新登录。", "real-window-session-ended-zh"},
};

// Presses Sync now: 'ok' when the press emptied the failure line (it does so
// at once; the sync's answer comes later), so what the line shows next is
// this sync's.
const char* const kSyncNow =
    "(() => { const p = document.getElementById('panel-account');"
    " const b = p.querySelector('.account-signed-in button[data-t=\"account.syncNow\"]');"
    " if (!b || b.disabled) return 'missing'; b.click();"
    " const e = p.querySelector('.account-signed-in p.error');"
    " return e.hidden && e.textContent === '' ? 'ok' : 'still shows ' + e.textContent; })()";
const char* const kSyncFailure =
    "document.querySelector('#panel-account .account-signed-in p.error:not([hidden])')?.textContent ?? ''";

Task<void> signInSeeTheScheduleOpenACourse(ApplicationDelegate* d) {
  co_await waitForText(d, "document.documentElement.dataset.ready", "true", "the page's first state");
  co_await waitForText(d, "document.getElementById('version').textContent", AppIdentity::version(), "the version");

  // A refused password: the portal's sentence beside the form.
  co_await open(d, "account");
  co_await waitForText(d, signInWith("wrong"), "ok", "the sign-in form");
  co_await waitForText(d, "document.querySelector('#panel-account .account-sign-in p.error:not([hidden])')?.textContent ?? ''",
                       "Sign in failed. Check your school address and credentials.", "the refusal");

  co_await waitForText(d, signInWith("pass word"), "ok", "the sign-in form");
  co_await waitForText(d, "document.querySelector('#panel-account .account-signed-in:not([hidden]) .big')?.textContent ?? ''",
                       "Student Test (student)", "the signed-in account");

  // The week of the portal's schedule, in the matrix.
  co_await open(d, "schedule");
  co_await waitForText(d, "document.querySelector('#panel-schedule .subtitle').textContent", "Week of Sep 8, 2025",
                       "the schedule's week");
  co_await waitForText(d,
                       "Array.from(document.querySelectorAll('#panel-schedule .class-title'), e => e.textContent).join('|')",
                       "Algebra II|Algebra II|English 10 & Composition|English 10 & Composition", "the week's classes");
  co_await screenshot(d, "real-window-schedule");

  // A course's assignments, fetched from the portal on demand.
  co_await open(d, "courses");
  co_await waitForText(d, click("article.course[data-course=\"123456\"] button[aria-expanded]"), "ok", "the course");
  co_await waitForText(d, "String(document.querySelectorAll('article.course[data-course=\"123456\"] tbody tr').length)", "2",
                       "the course's assignments");
  co_await waitForText(d, "String(document.querySelectorAll('#panel-courses p.error').length)", "0", "no failure");
  co_await screenshot(d, "real-window-course");

  // The portal now answers its pages with the sign-in form.
  const char* control = std::getenv("PORTAL_CONTROL");
  if (control == nullptr) throw AppError("PORTAL_CONTROL is not set; run under portal_netns.sh.");
  test::writeFile(control, R"({"signout_after_login": true})");
  co_await open(d, "account");
  // Once shown, a sync's failure stays as it is: each row's is read once,
  // and every row runs before a wrong one fails the scenario.
  std::string wrong;
  for (const SessionEndedRow& row : kSessionEnded) {
    co_await chooseLanguage(d, row.language);
    co_await waitForText(d, kSyncNow, "ok", "Sync now");
    co_await waitForText(d, "String((" + std::string(kSyncFailure) + ") !== '')", "true", "the sync's failure");
    co_await screenshot(d, row.picture);
    const std::string shown = co_await test::pageText(d->browser()->webView(), kSyncFailure);
    if (shown != row.sentence) wrong += std::string(" In ") + row.language + " the account page shows '" + shown + "'.";
  }
  if (!wrong.empty()) throw AppError("The sync's failure is not the parser's sentence." + wrong);
  d->requestTermination();
}

// A first start over a localStorage database that Chromium wrote: the store
// imports it before the window opens, and the page lists the import's notes.
Task<void> seeTheImportsNotes(ApplicationDelegate* d) {
  co_await waitForText(d, "document.documentElement.dataset.ready", "true", "the page's first state");
  co_await waitForText(d, "String(document.querySelector('.banner.migration:not([hidden])') !== null)", "true",
                       "the import's banner");
  co_await waitForText(d,
                       "String(Array.from(document.querySelectorAll('.banner.migration li'),"
                       " e => e.textContent).some(t => t.startsWith('Cached school data was preserved.')))",
                       "true", "the import's note");
  co_await screenshot(d, "real-window-import");

  // WebKit's field stops a paste at the app's limit, and the counter says so.
  co_await open(d, "todos");
  co_await waitForText(d,
                       "(() => { const f = document.querySelector('#panel-todos form input[type=\"text\"]');"
                       " f.value = ''; f.focus(); document.execCommand('insertText', false, 'ab'.repeat(1100));"
                       " return f.value.length + ' ' + document.querySelector('#panel-todos .todo-length').textContent; })()",
                       "2000 2000 of 2000 characters", "the to-do field at its limit");
  d->requestTermination();
}

// The labels of a menu model in order, each menu's items after its own
// label, joined by "|".
std::string menuLabels(GMenuModel* model) {
  std::string out;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    char* label = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      out += (out.empty() ? "" : "|") + std::string(label);
      g_free(label);
    }
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      if (GMenuModel* inner = g_menu_model_get_item_link(model, i, link)) {
        const std::string more = menuLabels(inner);
        if (!more.empty()) out += (out.empty() ? "" : "|") + more;
        g_object_unref(inner);
      }
    }
  }
  return out;
}

// The labels of the menu bar the window shows, joined by "|".
std::string shownMenuBar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) {
    std::string out;
    GList* items = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = items; item != nullptr; item = item->next) {
      const char* label = GTK_IS_MENU_ITEM(item->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)) : nullptr;
      out += (out.empty() ? "" : "|") + std::string(label != nullptr ? label : "");
    }
    g_list_free(items);
    return out;
  }
  std::string found;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr && found.empty(); child = child->next) {
      found = shownMenuBar(GTK_WIDGET(child->data));
    }
    g_list_free(children);
  }
  return found;
}

// Waits until the application's menu model reads `model` and the window's
// menu bar shows `bar`.
Task<void> waitForMenu(ApplicationDelegate* d, std::string model, std::string bar) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string last;
  for (;;) {
    GMenuModel* menus = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
    last = (menus != nullptr ? menuLabels(menus) : "") + " / " + shownMenuBar(GTK_WIDGET(d->window()));
    if (last == model + " / " + bar) co_return;
    if (std::chrono::steady_clock::now() > deadline) throw AppError("The menu bar reads '" + last + "'.");
    co_await sleepFor(50ms);
  }
}

// Scrolls the date field `selector` into view and takes a picture of the
// window with it; then fails unless the field draws as one made in the
// engine's present language.
Task<void> expectDrawnAnew(ApplicationDelegate* d, std::string selector, std::string picture) {
  co_await test::pageText(d->browser()->webView(), "document.querySelector(" + writeJson(Json(selector)) +
                                                        ").scrollIntoView({ block: 'center' }); 'ok'");
  co_await screenshot(d, picture);
  const int differing = co_await pixelsUnlikeANewCopy(d, selector);
  if (differing != 0) {
    throw AppError("The field " + selector + " still shows the earlier language: " + std::to_string(differing) +
                   " pixels differ from a field made now.");
  }
}

Task<void> followTheInterfaceLanguage(ApplicationDelegate* d) {
  const std::string displayTime = "#panel-settings input[type=\"datetime-local\"]";
  const std::string due = "#panel-todos form input[type=\"date\"]";
  co_await waitForText(d, "document.documentElement.dataset.ready", "true", "the page's first state");
  co_await chooseLanguage(d, "en");
  co_await waitForMenu(d, "Marrowby|About Marrowby|Quit Marrowby|Edit|Undo|Cut|Copy|Paste|Select All", "Marrowby|Edit");
  // The display time on, so that its field shows a date and a time.
  co_await test::pageText(d->browser()->webView(),
                          "window.ZELL.native('settings.save', { tuningEnabled: true,"
                          " tunedTime: '2026-12-18T12:30:00+08:00' }); 'sent'");
  co_await open(d, "settings");
  co_await waitForText(d, "document.querySelector('" + displayTime + "').value", "2026-12-18T12:30",
                       "the display time's field");
  co_await expectDrawnAnew(d, displayTime, "real-window-settings-en");
  co_await open(d, "todos");
  co_await waitForText(d, "document.querySelector('" + due + "').value = '2026-12-17'", "2026-12-17", "the date field");
  // The engine lays date fields out in its first language, as it formats
  // dates for scripts.
  co_await waitForText(d, "new Intl.DateTimeFormat().resolvedOptions().locale", "en-US", "the engine's language");
  co_await screenshot(d, "real-window-todos-en");

  co_await chooseLanguage(d, "zh");
  co_await waitForMenu(d, "Marrowby|关于 Marrowby|退出 Marrowby|编辑|撤销|剪切|复制|粘贴|全选", "Marrowby|编辑");
  co_await waitForText(d, "new Intl.DateTimeFormat().resolvedOptions().locale", "zh-CN", "the engine's language");
  co_await waitForText(d, "navigator.language", "zh-CN", "the page's navigator language");
  // The fields drawn before the switch are drawn in the new language at
  // once, and keep their dates.
  co_await waitForText(d, "document.querySelector('" + due + "').value", "2026-12-17", "the date");
  co_await expectDrawnAnew(d, due, "real-window-todos-zh");
  co_await open(d, "settings");
  co_await waitForText(d, "document.querySelector('" + displayTime + "').value", "2026-12-18T12:30",
                       "the display time's field");
  co_await expectDrawnAnew(d, displayTime, "real-window-settings-zh");

  // Back to the desktop's language.
  co_await chooseLanguage(d, "en");
  co_await waitForMenu(d, "Marrowby|About Marrowby|Quit Marrowby|Edit|Undo|Cut|Copy|Paste|Select All", "Marrowby|Edit");
  co_await expectDrawnAnew(d, displayTime, "real-window-settings-en-again");
  d->requestTermination();
}

struct Scenario {
  Task<void> (*steps)(ApplicationDelegate*);
  std::string failure;
  bool finished = false;
};

Task<void> runScenario(Scenario* s, ApplicationDelegate* d) {
  try {
    co_await s->steps(d);
  } catch (...) {
    s->failure = describe(std::current_exception());
    g_application_quit(g_application_get_default());
  }
  s->finished = true;
}

// Runs the app of this build over `stateDirectory` with the scenario's steps.
void runApp(const std::filesystem::path& stateDirectory, Scenario& scenario) {
  DesktopConfig config;
  config.argv = {"Marrowby"};
  config.stateDirectory = stateDirectory;
  // The interface as the build copied it into the bundle.
  config.resources = std::filesystem::path(MB_BINARY_DIR) / "Marrowby.app/Contents/Resources";
  config.version = AppIdentity::version();
  config.makeCore = [](const CoreSetup& setup) -> std::shared_ptr<AppCore> {
    return DesktopCore::create(setup, &makeDefaultServices);
  };
  config.onCreated = [&scenario](ApplicationDelegate& d) { spawn(runScenario(&scenario, &d)); };
  EXPECT_EQ(runDesktop(std::move(config), false), 0);
  EXPECT_EQ(scenario.failure, "");
  EXPECT_TRUE(scenario.finished);
}

TEST(InterfaceWindow, SignsInShowsTheWeekAndOpensACourseThroughThePage) {
  test::TempDir dir;
  Scenario scenario{&signInSeeTheScheduleOpenACourse};
  runApp(dir.path() / "state", scenario);
}

TEST(InterfaceWindow, ImportsTheEarlierBuildsDataOnFirstStartAndShowsItsNotes) {
  test::TempDir dir;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state / "Local Storage");
  std::filesystem::copy(std::filesystem::path(MB_SOURCE_DIR) / "tests/legacy/fixtures/chromium-small",
                        state / "Local Storage" / "leveldb", std::filesystem::copy_options::recursive);
  Scenario scenario{&seeTheImportsNotes};
  runApp(state, scenario);
  EXPECT_TRUE(std::filesystem::exists(state / "native-state.json"));
}

TEST(InterfaceWindow, FollowsTheInterfaceLanguageInTheMenuBarAndTheDateFields) {
  test::TempDir dir;
  Scenario scenario{&followTheInterfaceLanguage};
  runApp(dir.path() / "state", scenario);
}

}  // namespace
}  // namespace mb

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The keyring's bus becomes the session bus of everything in the process.
  mb::test::KeyringSession keyring;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("This test needs a display and the fake portal; run it under portal_netns.sh and Xvfb.\n", stderr);
    return 1;
  }
  return RUN_ALL_TESTS();
}
