// Shell benchmarks, each with its anchor in the same program:
//   shell_bench start-anchor         a bare web view loading an empty page
//                                    from the zell scheme, then exit
//   shell_bench bridge host|raw DIR  bridge round trips through the web
//                                    host, or through a raw echo handler:
//                                    the mean of 1000 sequential calls, a
//                                    burst of 64 and a 1 MiB payload (ms)
// Prints one line of JSON.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "tests/support/page_stub.h"
#include "app/web/bundle_scheme.h"

namespace {

using Clock = std::chrono::steady_clock;

// The page of the bridge benchmark: sequential calls, a burst of 64 and a
// 1 MiB payload, timed in the page; the results come back as "done".
constexpr const char* kBenchScript = R"JS(
const waiting = new Map();
let next = 0;
window.nativeReply = function (r) { const w = waiting.get(r.id); waiting.delete(r.id); if (w) w(r.result); };
function call(method, args) {
  const id = 'b' + (++next);
  return new Promise(function (ok) { waiting.set(id, ok); webkit.messageHandlers.marrowby.postMessage({ id: id, method: method, args: args }); });
}
async function run() {
  // The page's clock is coarse, so sequential calls are timed as a whole.
  let t = performance.now();
  for (let i = 0; i < 1000; i++) await call('echo', { i: i });
  const sequential = (performance.now() - t) / 1000;
  // A reply's id stays in flight until its script has run, so each burst
  // starts once the earlier replies are done.
  const settle = function () { return new Promise(function (ok) { setTimeout(ok, 50); }); };
  const bursts = [];
  for (let k = 0; k < 10; k++) {
    await settle();
    t = performance.now();
    await Promise.all(Array.from({ length: 64 }, function (_, i) { return call('echo', { i: i }); }));
    bursts.push(performance.now() - t);
  }
  bursts.sort(function (a, b) { return a - b; });
  const big = 'x'.repeat(1 << 20);
  const mibs = [];
  for (let k = 0; k < 7; k++) { t = performance.now(); await call('echo', { big: big }); mibs.push(performance.now() - t); }
  mibs.sort(function (a, b) { return a - b; });
  webkit.messageHandlers.marrowby.postMessage({ id: 'done', method: 'done',
    args: { sequential: sequential, burst64: bursts[5], mib: mibs[3] } });
}
window.addEventListener('load', function () { run(); });
)JS";

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on to load the page. An existing file is truncated first.
void writeFile(const std::filesystem::path& file, const std::string& bytes) { std::ofstream(file) << bytes; }

// The figures from the page's "done" message: set by finish inside the main loop, printed by
// bridge after the loop has returned.
mb::Json gResult;

// Both bridge modes end here, through echo or rawEcho. The result is copied before the quit,
// because bridge prints it as soon as gtk_main returns.
void finish(const mb::Json& result) {
  gResult = result;
  gtk_main_quit();
}

// The host mode's counterpart of rawEcho. The parameters are taken by value so that the coroutine
// frame owns them, and finish only reads args, which leaves them whole for the co_return.
mb::Task<mb::Json> echo(std::string method, mb::Json args) {
  if (method == "done") finish(args);
  co_return args;
}

// The raw anchor: every message is answered at once with its own args.
void rawEcho(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer view) {
  // The JSON text is allocated for the caller. Parsing copies what it needs, so the text can be
  // freed at once.
  char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0);
  mb::Json body = mb::Json::parse(text);
  g_free(text);
  // The page keeps no promise waiting for "done", so this message gets no reply.
  if (body["method"] == "done") {
    finish(body["args"]);
    return;
  }
  // The page finds the waiting promise by id, so the id must come back unchanged: the first call,
  // b1 with {"i":0}, becomes window.nativeReply({"id":"b1","result":{"i":0}}).
  mb::Json reply{{"id", body["id"]}, {"result", body["args"]}};
  std::string script = "window.nativeReply(" + reply.dump() + ")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Builds a view in an offscreen window but loads nothing, so that callers can connect their
// signals before they start the navigation. `root` must already exist, since canonical throws on a
// missing path.
WebKitWebView* bareView(const std::filesystem::path& root, WebKitUserContentManager* manager) {
  // An ephemeral context keeps no website data on disk, so an earlier run leaves nothing behind
  // that could speed up this one.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, nullptr));
  mb::web::registerBundleScheme(context, std::filesystem::canonical(root), view);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return view;
}

// Takes no time itself: it returns once the load has finished, so the figure is the length of the
// whole process, measured from outside.
int startAnchor() {
  // The process id keeps runs at the same time out of each other's directory, which is removed at
  // the end.
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("shell-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  writeFile(root / "index.html", "");
  WebKitWebView* view = bareView(root, webkit_user_content_manager_new());
  // The signal also fires for earlier stages of the load, hence the test for the finished one. The
  // unary plus turns the lambda into the plain function pointer that G_CALLBACK casts.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, "zell://ui/index.html");
  gtk_main();
  std::filesystem::remove_all(root);
  return 0;
}

// Both modes serve the same page and script, so their figures differ only by the path a message
// takes. The files are written into the caller's directory, over any of the same name, and stay
// there.
int bridge(bool raw, const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  writeFile(root / "index.html", "<!DOCTYPE html><script src=\"bench.js\"></script>");
  writeFile(root / "bench.js", kBenchScript);
  writeFile(root / "school-parser.js", "");
  // Declared outside the branch so that the host lives until the main loop has ended.
  std::shared_ptr<mb::BrowserHost> host;
  mb::test::PageStub page([](std::string method, mb::Json args) { return echo(std::move(method), std::move(args)); });
  GtkWidget* window = nullptr;
  if (raw) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitWebView* view = bareView(root, manager);
    // Connected before the handler is registered and the page is loaded, so that no early message
    // is missed. The view travels as user data because rawEcho evaluates its replies in it.
    g_signal_connect(manager, "script-message-received::marrowby", G_CALLBACK(rawEcho), view);
    webkit_user_content_manager_register_script_message_handler(manager, "marrowby");
    webkit_web_view_load_uri(view, "zell://ui/index.html");
  } else {
    host = mb::BrowserHost::create(root, "bench", {mb::readSchoolParser(root)}, page, page);
    window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
    gtk_widget_show_all(window);
  }
  // Runs until finish is called, so gResult is filled when it is printed.
  gtk_main();
  std::printf("%s\n", gResult.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("shell_bench needs a display.\n", stderr);
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "start-anchor") == 0) return startAnchor();
  // Any word other than "raw" selects the host mode.
  if (argc == 4 && std::strcmp(argv[1], "bridge") == 0) return bridge(std::strcmp(argv[2], "raw") == 0, argv[3]);
  std::fputs("usage: shell_bench start-anchor | bridge host|raw DIR\n", stderr);
  return 2;
}
