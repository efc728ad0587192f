// First meaningful paint of the interface, with its anchor in the same run:
//   first_paint PAGE_DIR RUNS
// Each run builds a fresh web host (a fresh web process) in a shown window
// and starts its navigation; the time ends at the first frame painted after
// the page shows the app's state (the page marks that on its root element),
// or, for the anchor, after an empty page from the same scheme was parsed.
// Runs alternate between the interface and the anchor; prints one line of
// JSON with both medians in milliseconds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/bridge/bridge_handler.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "base/async/task.h"
#include "base/core/json_util.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Injected at document start in both pages: once the page is meaningful,
// the next animation frame comes after the frame that showed it.
constexpr const char* kProbe = R"JS(
(function () {
  let seen = false;
  function meaningful() {
    const root = document.documentElement;
    if (!root) return false;
    if (root.dataset.ready) return root.dataset.ready === 'true';
    return !document.querySelector('script') && document.readyState !== 'loading';
  }
  function tick() {
    if (seen) {
      window.webkit.messageHandlers.paint.postMessage('painted');
      return;
    }
    seen = meaningful();
    requestAnimationFrame(tick);
  }
  requestAnimationFrame(tick);
})();
)JS";

// A signed-in student's state for the current week: what the interface
// draws on its first screen.
mb::Json fixtureState() {
  using namespace std::chrono;
  mb::Json state = {{"version", "bench"}, {"appearance", "system"}, {"accent", "default"}, {"reminders", true},
                    {"channel", "stable"}, {"language", "system"}};
  state["school"] = {{"baseURL", "https://portal.test"}, {"username", "student"}};
  mb::Json courses = mb::Json::array();
  const char* names[] = {"Algebra II", "Chemistry", "World History", "English 10", "Physics", "Art"};
  for (int i = 0; i < 6; ++i) {
    courses.push_back({{"id", std::to_string(1000 + i)}, {"name", names[i]}, {"teacher", "Teacher " + std::to_string(i)},
                       {"room", std::to_string(5201 + i)}, {"grade", "A"}, {"percent", 90 + i},
                       {"detailsPath", "/guardian/scores.html?frn=" + std::to_string(i)}});
  }
  mb::Json schedule = mb::Json::array();
  auto today = floor<days>(system_clock::now());
  auto monday = today - days((weekday(today).c_encoding() + 6) % 7);
  for (int day = 0; day < 5; ++day) {
    for (int period = 0; period < 6; ++period) {
      auto start = monday + days(day) + hours(8 + period) + minutes(period * 5);
      auto text = [](system_clock::time_point t) {
        std::time_t c = system_clock::to_time_t(t);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&c));
        return std::string(buffer);
      };
      schedule.push_back({{"id", std::to_string(day * 10 + period)}, {"title", names[period]},
                          {"start", text(start)}, {"end", text(start + minutes(50))},
                          {"room", std::to_string(5201 + period)}, {"teacher", "Teacher"},
                          {"courseId", std::to_string(1000 + period)}});
    }
  }
  mb::Json attendance = mb::Json::array();
  for (int i = 0; i < 30; ++i) {
    attendance.push_back({{"id", std::to_string(i)}, {"courseId", "1000"}, {"course", "Algebra II"},
                          {"date", "2025-09-" + std::to_string(10 + i % 18)}, {"code", "T"}, {"status", "Tardy"}});
  }
  state["snapshot"] = {{"courses", courses}, {"schedule", schedule}, {"attendance", attendance},
                       {"assignments", mb::Json::array()}, {"student", "Mei Chen"}};
  mb::Json todos = mb::Json::array();
  for (int i = 0; i < 20; ++i) todos.push_back({{"id", std::to_string(i)}, {"title", "To-do " + std::to_string(i)}, {"done", i % 3 == 0}});
  state["todos"] = todos;
  state["vpn"] = {{"state", "disconnected"}, {"connected", false}, {"canDisconnect", false}};
  state["update"] = {{"state", "idle"}, {"message", "Ready to check for updates."}, {"percent", nullptr}};
  state["assistant"] = {{"eligible", false}, {"reason", "processor"}, {"phase", "unsupported"}, {"percent", 0},
                        {"message", ""}, {"sizeMB", 1117}};
  return state;
}

// The app's side of the page: app.state answers with the fixture, every
// other request with an empty object; loads are not watched.
class FixtureApp final : public mb::BridgeHandler, public mb::PageHost {
 public:
  explicit FixtureApp(mb::Json state) : state_(std::move(state)) {}
  mb::Task<mb::Json> invoke(std::string method, mb::Json) override {
    co_return method == "app.state" ? state_ : mb::Json::object();
  }
  void pageLoaded() override {}
  void loadFailed(std::string, std::string) override {}

 private:
  mb::Json state_;
};

bool gPainted = false;

void onPaint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { gPainted = true; }

// One navigation to its first meaningful frame, in milliseconds.
double measure(const fs::path& dir, FixtureApp& app) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  gPainted = false;
  auto start = Clock::now();
  std::shared_ptr<mb::BrowserHost> host = mb::BrowserHost::create(dir, "bench", {mb::readSchoolParser(dir)}, app, app);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(host->webView());
  WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, probe);
  webkit_user_script_unref(probe);
  gulong handler = g_signal_connect(manager, "script-message-received::paint", G_CALLBACK(onPaint), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "paint");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
  gtk_widget_show_all(window);
  auto deadline = start + std::chrono::seconds(20);
  while (!gPainted && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  g_signal_handler_disconnect(manager, handler);
  webkit_user_content_manager_unregister_script_message_handler(manager, "paint");
  gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
  host.reset();
  gtk_widget_destroy(window);
  // Let the old web process go before the next run starts.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  if (!gPainted) {
    std::fprintf(stderr, "no first paint from %s\n", dir.c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(nullptr, nullptr)) {
    std::fputs("usage: first_paint PAGE_DIR RUNS (with a display)\n", stderr);
    return 2;
  }
  fs::path page = argv[1];
  int runs = std::max(1, std::atoi(argv[2]));
  FixtureApp app(fixtureState());
  // The anchor: an empty page beside the same parser script, served by the
  // same host.
  fs::path empty = fs::temp_directory_path() / ("first-paint-anchor-" + std::to_string(getpid()));
  fs::create_directories(empty);
  std::ofstream(empty / "index.html") << "";
  fs::copy_file(page / "school-parser.js", empty / "school-parser.js", fs::copy_options::overwrite_existing);

  measure(empty, app);  // warms the caches of both, as a user's second start would be
  measure(page, app);
  std::vector<double> pageTimes;
  std::vector<double> anchorTimes;
  for (int i = 0; i < runs; ++i) {
    anchorTimes.push_back(measure(empty, app));
    pageTimes.push_back(measure(page, app));
  }
  fs::remove_all(empty);
  std::printf("{\"page\": %.1f, \"anchor\": %.1f}\n", median(pageTimes), median(anchorTimes));
  return 0;
}
