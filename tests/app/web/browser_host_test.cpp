// The web host on a real WebKitGTK under Xvfb. Fixture pages drive the
// bridge with their own script and report back through the bridge itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/app_error.h"
#include "app/web/browser_host.h"
#include "app/web/school_parser.h"
#include "tests/support/gui_support.h"
#include "tests/support/run_until.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using namespace std::chrono_literals;

// The page end of the bridge tests: it records every reply and event as the
// JSON text the page received, and reports on request.
constexpr const char* kBridgeScript = R"JS(
window.replies = [];
window.events = [];
window.nativeReply = function (r) { window.replies.push(JSON.stringify(r)); };
window.nativeEvent = function (e) { window.events.push(JSON.stringify(e)); };
window.post = function (m) { window.webkit.messageHandlers.marrowby.postMessage(m); };
sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);
let reports = 0;
window.report = function (extra) {
  post({ id: 'report-' + sessionStorage.loads + '-' + (++reports), method: 'report',
         args: Object.assign({ replies: window.replies, events: window.events,
                               loads: Number(sessionStorage.loads), href: location.href }, extra || {}) });
};
document.addEventListener('securitypolicyviolation', function (e) {
  (window.violations = window.violations || []).push(e.violatedDirective);
});
)JS";

// Each kind gives one shape of answer for the parsing tests. A kind with no case here, such as
// 'unknown', falls out of the switch and returns undefined, just as 'nothing' does. 'cut' slices
// by UTF-16 units, so it can split a surrogate pair.
constexpr const char* kParserScript = R"JS(
window.schoolParser = function (kind, data) {
  switch (kind) {
    case 'fields': return { signIn: /name='account'/.test(data.html), fields: {} };
    case 'nothing': return undefined;
    case 'null': return null;
    case 'array': return [1, 2];
    case 'text': return 'signIn';
    case 'promise': return new Promise(function (ok) { setTimeout(function () { ok({ later: data.n }); }, 10); });
    case 'throw': throw new Error('parser exploded');
    case 'echo': return { data: data };
    case 'cut': return { name: data.s.slice(0, data.at) };
  }
};
)JS";

// What the router of these tests saw.
struct Recorder {
  std::vector<std::pair<std::string, Json>> calls;  // every call but "report"
  std::vector<Json> reports;
  test::Gate gate;  // holds "slow" calls
};

// The text and the arguments are taken by value because a coroutine may outlive its caller's
// variables: a "slow" call is suspended at the gate long after invoke() has returned. The recorder
// is only pointed to, so it has to outlive every call.
Task<Json> recordingInvoke(Recorder* r, std::string method, Json args) {
  if (method == "report") {
    // Reports return before the line that fills `calls`, so a test can ask for one without
    // changing the counts it checks. The page still gets a reply to the report, which then shows
    // up in the next report's replies.
    r->reports.push_back(args);
    co_return Json::object();
  }
  // Recorded before any waiting or throwing, so a test sees "slow" calls while they are held and
  // "fail" calls although they end in an error.
  r->calls.emplace_back(method, args);
  if (method == "slow") co_await r->gate.wait();
  if (method == "fail") throw AppError("It failed/badly.");
  if (method == "ok") co_return Json{{"ok", true}};
  // The same version that open() hands to the host by default, so the interface check agrees with
  // it unless a case passes another.
  if (method == "app.state") co_return Json{{"version", "9.9.9"}};
  co_return Json{{"method", method}, {"args", args}};
}

// The fixture plays both of the host's partners: it answers bridge calls through the recorder and
// counts page loads and alerts. Each test gets a fresh fixture object, and so a fresh folder and
// empty records.
class BrowserHostTest : public ::testing::Test, public BridgeHandler, public PageHost {
 public:
  Task<Json> invoke(std::string method, Json args) override {
    return recordingInvoke(&recorder, std::move(method), std::move(args));
  }
  void pageLoaded() override { ++readyCount; }
  // Title and message are joined into one string, so that a single comparison covers both.
  void loadFailed(std::string title, std::string message) override { alerts.push_back(title + ": " + message); }

 protected:
  // Builds a host over fixture resources: index.html loading bridge.js
  // (and `extraScript` after it), and the parser above.
  void open(const std::string& body = "", const std::map<std::string, std::string>& extra = {},
            std::string version = "9.9.9") {
    std::map<std::string, std::string> files = {
        {"index.html", "<!DOCTYPE html><html><head><script src=\"bridge.js\"></script></head><body>" + body +
                           "</body></html>"},
        {"bridge.js", kBridgeScript},
        {"school-parser.js", kParserScript},
    };
    // An entry in `extra` replaces a default file of the same name; the verification cases swap in
    // their own school-parser.js this way.
    for (const auto& [name, bytes] : extra) files[name] = bytes;
    test::writeFiles(dir.path() / "resources", files);
    // The files must be on disk by now, because the parser script is read in this very call.
    host = BrowserHost::create(dir.path() / "resources", std::move(version),
                               {readSchoolParser(dir.path() / "resources")}, *this, *this);
    // Connected before the main loop is next run, so the first load is recorded too: the
    // navigation test expects exactly one entry. The lambda captures nothing because GObject takes
    // a plain C function; the fixture travels as the data pointer.
    g_signal_connect(host->webView(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_STARTED) {
                         static_cast<BrowserHostTest*>(data)->startedLoads.push_back(webkit_web_view_get_uri(view));
                       }
                     }),
                     this);
    // An offscreen window gives the view a realized, shown parent without placing anything on the
    // display.
    window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host->webView()));
    gtk_widget_show_all(window);
    // Waits for a count of exactly 1, so a test that opens a second page must set readyCount back
    // to 0 first. A failed ASSERT leaves only open(), not the test that called it.
    ASSERT_TRUE(test::loopUntil([&] { return readyCount == 1; })) << "the page did not load";
  }

  // The host goes before the window that contains its view. A test that never opened a page comes
  // here with both still null. The verification test also calls this by hand between cases, and
  // then open() sets both again.
  void TearDown() override {
    host.reset();
    if (window != nullptr) gtk_widget_destroy(window);
  }

  // Runs a script in the page without waiting for it.
  void run(const std::string& script) {
    // With no callback, a script's result and its exceptions go unnoticed; tests therefore wait
    // for an effect on the recorder or the host. The length -1 means the text ends at its NUL.
    webkit_web_view_evaluate_javascript(host->webView(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // Asks the page for its report and waits for it.
  Json report(const std::string& extra = "") {
    // Remembering the count makes the wait end on a new report rather than an earlier one. A page
    // posts in order, so the report's arrival also shows that messages posted before it have been
    // received; several tests use it as such a marker. `extra` is a JavaScript object expression
    // merged into the report's arguments.
    std::size_t before = recorder.reports.size();
    run("report(" + extra + ")");
    EXPECT_TRUE(test::loopUntil([&] { return recorder.reports.size() > before; })) << "no report came";
    return recorder.reports.empty() ? Json::object() : recorder.reports.back();
  }

  // The names in order of arrival; reports are absent because the recorder keeps them apart.
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& [method, args] : recorder.calls) names.push_back(method);
    return names;
  }

  test::TempDir dir;
  Recorder recorder;
  // Declared after the folder and the recorder, so it would be destroyed before them even without
  // TearDown.
  std::shared_ptr<BrowserHost> host;
  GtkWidget* window = nullptr;
  int readyCount = 0;
  std::vector<std::string> alerts;
  std::vector<std::string> startedLoads;
};

// The first seven messages must vanish and the last three be dispatched. A method name may have 99
// characters but not 100. The final message is a valid one, so once it has been recorded the
// malformed ones before it have been dealt with.
TEST_F(BrowserHostTest, DropsMalformedMessagesSilently) {
  open();
  run(R"JS(
    post({ id: {}, method: 'objectId' });
    post({ id: [1], method: 'arrayId' });
    post({ method: 'noId' });
    post({ id: null, method: 'nullId' });
    post({ id: 1, method: 5 });
    post({ id: 2, method: 'm'.repeat(100) });
    post('not an object');
    post({ id: 3, method: 'm'.repeat(99) });
    post({ id: 4, method: 'argsArray', args: [1, 2] });
    post({ id: true, method: 'booleanId' });
  )JS");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.calls.size() == 3 && host->pendingCount() == 0; }));
  EXPECT_EQ(methods(), (std::vector<std::string>{std::string(99, 'm'), "argsArray", "booleanId"}));
  // Arguments sent as an array do not cause a refusal: the call goes through with an empty object
  // in their place.
  EXPECT_EQ(recorder.calls[1].second, Json::object());
  Json replies = report()["replies"];
  // Exactly three replies also proves that the dropped messages were not answered with errors.
  ASSERT_EQ(replies.size(), 3u) << replies;
  EXPECT_EQ(Json::parse(replies[2].get<std::string>())["id"], true) << "a Boolean id is echoed as sent";
}

// Texts of the page may hold half a surrogate pair (a cut by UTF-16 units);
// such a request is still dispatched, each lone half read as U+FFFD. A
// request whose body cannot be read as JSON at all is answered by its id
// with a failure. Either way every request is answered exactly once.
TEST_F(BrowserHostTest, AnswersEveryRequestOnceWhateverItsTextsHold) {
  struct Case {
    const char* message;  // the page's expression of the message
    const char* reply;    // the reply the page received, as JSON text
  };
  // The doubled backslashes leave the escapes for the page's script to read. In case 5 two lone
  // halves become two U+FFFD while the valid pair after them stays one character. Case 6 sends a
  // backslash followed by "ud800" as ordinary text, which must come through unchanged. The last
  // two cannot be read as JSON: one object contains itself, the other nests 600 arrays. The
  // expected texts depend on key order, with "args" before "method" and "error" before "id".
  const Case cases[] = {
      {"{ id: 1, method: 'echo', args: { t: 'a\\ud800' } }",
       "{\"id\":1,\"result\":{\"args\":{\"t\":\"a\uFFFD\"},\"method\":\"echo\"}}"},
      {"{ id: 2, method: 'echo', args: { ['k\\ud83d']: 1 } }",
       "{\"id\":2,\"result\":{\"args\":{\"k\uFFFD\":1},\"method\":\"echo\"}}"},
      {"{ id: 3, method: 'echo', args: { t: 'z\\udc00' } }",
       "{\"id\":3,\"result\":{\"args\":{\"t\":\"z\uFFFD\"},\"method\":\"echo\"}}"},
      {"{ id: 4, method: 'echo\\udc00' }",
       "{\"id\":4,\"result\":{\"args\":{},\"method\":\"echo\uFFFD\"}}"},
      {"{ id: 5, method: 'echo', args: { t: '\\udc00\\ud800\\ud83d\\ude00' } }",
       "{\"id\":5,\"result\":{\"args\":{\"t\":\"\uFFFD\uFFFD\U0001F600\"},\"method\":\"echo\"}}"},
      {"{ id: 6, method: 'echo', args: { t: '\\\\ud800' } }",
       "{\"id\":6,\"result\":{\"args\":{\"t\":\"\\\\ud800\"},\"method\":\"echo\"}}"},
      {"(() => { const a = { t: '\\ud800' }; a.self = a; return { id: 'x', method: 'echo', args: a }; })()",
       R"({"error":"The request could not be read.","id":"x"})"},
      {"(() => { let a = []; for (let i = 0; i < 600; i++) a = [a]; return { id: 8, method: 'echo', args: { a } }; })()",
       R"({"error":"The request could not be read.","id":8})"},
  };
  open();
  std::string script;
  for (const Case& c : cases) script += "post(" + std::string(c.message) + ");\n";
  // Unreadable, its id too: nothing to answer.
  script += "(() => { const a = {}; a.self = a; post({ id: a, method: 'echo' }); })();";
  run(script);
  // Six of the eight cases reach the router; the two unreadable ones are answered without it. The
  // call count is needed beside the pending count, which is also zero before anything has arrived.
  ASSERT_TRUE(test::loopUntil([&] { return recorder.calls.size() == 6 && host->pendingCount() == 0; }));
  Json replies = report()["replies"];
  ASSERT_EQ(replies.size(), std::size(cases)) << replies;
  std::vector<std::string> received;
  for (const Json& reply : replies) received.push_back(reply.get<std::string>());
  std::sort(received.begin(), received.end());
  for (const Case& c : cases) {
    // Counted instead of compared by position, because the order of the replies is not part of
    // what is promised; a count of 1 rules out both a lost and a doubled reply.
    EXPECT_EQ(std::count(received.begin(), received.end(), c.reply), 1) << c.message;
  }
}

TEST_F(BrowserHostTest, RepliesWithTheExactScriptForms) {
  open();
  // The slashes in the id, the error and the event's address check that they reach the page
  // unchanged. The page turns what it received back into text, so the strings below show values
  // and key order, not the bytes of the script that delivered them.
  run("post({ id: 3, method: 'ok' }); post({ id: 5, method: 'fail' }); post({ id: 'x/y', method: 'ok' });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.calls.size() == 3 && host->pendingCount() == 0; }));
  host->event("notice", Json{{"url", "https://example.org/a/b"}});
  // The byte FF is not valid UTF-8, so this value has no JSON text. It is sent after the good
  // event and before the report, which would list it had it got through.
  host->event("bad", Json(std::string("\xFF")));
  Json r = report();
  EXPECT_EQ(r["replies"], Json::array({R"({"id":3,"result":{"ok":true}})", R"({"error":"It failed/badly.","id":5})",
                                       R"({"id":"x/y","result":{"ok":true}})"}));
  EXPECT_EQ(r["events"], Json::array({R"({"name":"notice","value":{"url":"https://example.org/a/b"}})"}))
      << "an event that is not JSON is not sent";
}

TEST_F(BrowserHostTest, HoldsAtMostSixtyFourRequestsInFlight) {
  open();
  // The loop fills all 64 places first, so 'over' arrives as the 65th while none is free.
  run("for (let i = 0; i < 64; i++) post({ id: 'slow-' + i, method: 'slow' }); post({ id: 'over', method: 'ok' });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.gate.waiting() == 64; }));
  EXPECT_EQ(host->pendingCount(), 64u);
  recorder.gate.openOne();
  ASSERT_TRUE(test::loopUntil([&] { return host->pendingCount() == 63; }));
  // An id still in flight is refused even with room to spare.
  run("post({ id: 'slow-5', method: 'dup' });");
  // The report is posted after the repeated id, so its arrival means that message was already
  // handled. It takes the one free place itself and gives it back when answered.
  Json r = report();
  EXPECT_EQ(recorder.calls.size(), 64u) << "the 65th request or the repeated id was dispatched";
  EXPECT_EQ(methods().back(), "slow");
  run("post({ id: 'after', method: 'ok' });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.calls.size() == 65; }));
  EXPECT_EQ(recorder.calls.back().first, "ok") << "a request after one reply is accepted";
  recorder.gate.openAll();
  ASSERT_TRUE(test::loopUntil([&] { return host->pendingCount() == 0; }));
  // The sum is 64 + 1 + 1. The refused 'over' and the repeated 'slow-5' add nothing, so a refusal
  // is silent. This second report is not counted, because the page gathers its replies before
  // posting it.
  EXPECT_EQ(report()["replies"].size(), 66u) << "64 slow, the first report and the request after";
}

TEST_F(BrowserHostTest, TreatsTheNumberAndTheTextOfAnIdAsOne) {
  open();
  // '7' and 7 count as one id, and so do 1 and true: the second of each pair is refused while the
  // first is held at the gate. The Boolean id in the malformed-message test passes because no
  // request with id 1 is in flight there.
  run("post({ id: '7', method: 'slow' }); post({ id: 7, method: 'number' }); post({ id: 1, method: 'slow' });"
      "post({ id: true, method: 'boolean' });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.gate.waiting() == 2; }));
  // Only a marker that all four messages have been received; its content is not needed.
  report();
  EXPECT_EQ(methods(), (std::vector<std::string>{"slow", "slow"}));
  recorder.gate.openAll();
  ASSERT_TRUE(test::loopUntil([&] { return host->pendingCount() == 0; }));
}

TEST_F(BrowserHostTest, AReloadStartsANewGenerationOfReplies) {
  open();
  run("post({ id: 1, method: 'slow', args: { load: 1 } });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.gate.waiting() == 1; }));
  // The reload happens while request 1 is still held, so its reply comes due when the page that
  // asked is gone.
  webkit_web_view_reload(host->webView());
  ASSERT_TRUE(test::loopUntil([&] { return readyCount == 2; })) << "a reload calls onReady again";
  // The new page's request is answered by its own operation.
  run("post({ id: 'second-1', method: 'ok' });");
  ASSERT_TRUE(test::loopUntil([&] { return recorder.calls.size() == 2; }));
  // The one left is the first page's request: the reload did not cancel it, and it stays counted
  // until the gate opens.
  ASSERT_TRUE(test::loopUntil([&] { return host->pendingCount() == 1; }));
  recorder.gate.openAll();
  ASSERT_TRUE(test::loopUntil([&] { return host->pendingCount() == 0; }));
  Json r = report();
  // sessionStorage survives a reload, so the script's counter goes from 1 to 2, while the lists of
  // replies and events start empty again.
  EXPECT_EQ(r["loads"], 2);
  EXPECT_EQ(r["replies"], Json::array({R"({"id":"second-1","result":{"ok":true}})"}))
      << "the first page's reply reached the second";
}

TEST_F(BrowserHostTest, KeepsThePageToItsOwnFilesAndFrames) {
  // Each element tries one way out or in. "sub%2F..%2Ftraversal.js" decodes to
  // "sub/../traversal.js"; both that script and the folder "sub" exist, so only a refusal by the
  // host keeps it from running. "%65ncoded.js" is plain "encoded.js" and must be served. The
  // frame's script would post 'fromFrame' if it ran with access to the bridge.
  open(R"(<script>window.inlineRan = true;</script>
          <script src="notes.txt"></script>
          <iframe src="zell://ui/frame.html"></iframe>
          <script src="sub%2F..%2Ftraversal.js"></script>
          <script src="%65ncoded.js"></script>
          <script src="probe.js"></script>)",
       {{"notes.txt", "window.txtRan = true;"},
        {"frame.html", "<script src=\"framepost.js\"></script>"},
        {"traversal.js", "window.traversed = true;"},
        {"sub/inside.js", ""},
        {"encoded.js", "window.encoded = true;"},
        {"framepost.js", "window.webkit.messageHandlers.marrowby.postMessage({id: 'f', method: 'fromFrame'});"},
        {"probe.js", R"JS(
           fetch('http://127.0.0.1:8/').then(function () { window.fetched = 'yes'; },
                                              function () { window.fetched = 'blocked'; });
           const f = document.createElement('iframe');
           f.srcdoc = '<p>x</p>';
           document.body.appendChild(f);
         )JS"}});
  run("location.href = 'https://example.org/'; window.open('https://example.org/');");
  // The page's own address with the host name in capitals: this must not start another load
  // either.
  run("location.href = 'zell://UI/index.html';");
  // A fixed wait, because the test looks for things that do not happen and there is no event to
  // wait for.
  test::loopFor(500ms);
  Json r = report("{ inline: !!window.inlineRan, txt: !!window.txtRan, fetched: window.fetched, "
                  "traversed: !!window.traversed, encoded: !!window.encoded, violations: window.violations || [] }");
  EXPECT_FALSE(r["traversed"].get<bool>()) << "an escaped '..' was served";
  EXPECT_TRUE(r["encoded"].get<bool>()) << "a percent-encoded name was not served";
  EXPECT_FALSE(r["inline"].get<bool>()) << "an inline script ran";
  EXPECT_FALSE(r["txt"].get<bool>()) << "a text file ran as a script";
  EXPECT_EQ(r["fetched"], "blocked");
  // Searched as text, so a more specific name such as script-src-elem also matches script-src. The
  // inline script, the frame and the fetch each supply one of the three.
  std::string violations = r["violations"].dump();
  for (const char* directive : {"script-src", "frame-src", "connect-src"}) {
    EXPECT_NE(violations.find(directive), std::string::npos) << directive << " in " << violations;
  }
  EXPECT_TRUE(recorder.calls.empty()) << "a frame reached the bridge";
  EXPECT_EQ(r["href"], "zell://ui/index.html");
  // A single entry, the first load, shows that neither address change nor window.open started a
  // load in this view.
  EXPECT_EQ(startedLoads, (std::vector<std::string>{"zell://ui/index.html"})) << "a navigation left the interface";
  EXPECT_EQ(readyCount, 1);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(BrowserHostTest, ParsesThroughThePageScriptAndAcceptsOnlyPlainObjects) {
  open();
  // The parser's answer may be a promise: it settles 10 ms later, and the caller gets the settled
  // object.
  EXPECT_EQ(test::runUntil(parseSchoolPage(*host, "promise", Json{{"n", 5}})), Json({{"later", 5}}));
  Json data = Json{{"flag", true}, {"list", Json::array({1, nullptr, "x"})}, {"nested", {{"empty", Json::object()}}}};
  EXPECT_EQ(test::runUntil(parseSchoolPage(*host, "echo", data)), Json({{"data", data}}))
      << "Booleans, arrays and null survive";
  // In UTF-16 the text is four units: a, b and the two halves of the emoji. Cutting at 3 keeps the
  // first half alone, which is read as U+FFFD.
  EXPECT_EQ(test::runUntil(parseSchoolPage(*host, "cut", Json{{"s", "ab\U0001F600"}, {"at", 3}})),
            Json({{"name", "ab\uFFFD"}}))
      << "an answer holding half a character reads it as U+FFFD";
  // Five answers that are not plain objects, all refused with the same sentence; 'unknown' has no
  // case in the parser script and so yields undefined.
  for (const char* kind : {"nothing", "null", "array", "text", "unknown"}) {
    try {
      test::runUntil(parseSchoolPage(*host, kind, Json::object()));
      ADD_FAILURE() << kind << " was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "The school page could not be parsed.") << kind;
    }
  }
  try {
    test::runUntil(parseSchoolPage(*host, "throw", Json::object()));
    ADD_FAILURE() << "a throwing parser was accepted";
  } catch (const AppError& e) {
    // Only the thrown text is looked for, which leaves the wording around it free.
    EXPECT_NE(e.message().find("parser exploded"), std::string::npos) << e.message();
  }
}

TEST_F(BrowserHostTest, VerifiesTheInterfaceOverARealRoundTrip) {
  // A small bridge client over nativeReply: each call wraps the current function, passes replies
  // with other ids on to it, and puts it back once its own reply has come. A reply with an "error"
  // key rejects the promise.
  const std::string zell =
      "window.ZELL = { native: function (m, a) { return new Promise(function (ok, no) {"
      " const id = 'v' + Math.random(); const prev = window.nativeReply;"
      " window.nativeReply = function (r) { if (r.id !== id) return prev(r); window.nativeReply = prev;"
      " 'error' in r ? no(new Error(r.error)) : ok(r.result); };"
      " post({ id: id, method: m, args: a || {} }); }); } };";
  open("<script src=\"zell.js\"></script>", {{"zell.js", zell}});
  EXPECT_NO_THROW(test::runUntil(host->verifyInterface()));
  // Exactly one call: the version was asked for through the real bridge, and once was enough.
  EXPECT_EQ(methods(), (std::vector<std::string>{"app.state"}));
}

// One faulty set of page scripts or expected version, with the sentence its failure must carry.
struct VerifyCase {
  const char* why;
  std::string zell;     // the page's bridge script
  std::string parser;   // school-parser.js
  std::string version;  // the version the host expects
  std::string error;
};

TEST_F(BrowserHostTest, FailsVerificationWithTheSentenceOfTheFirstFailedStep) {
  // Answers inside the page without posting anything, which is why the recorder must stay empty in
  // every case below.
  const std::string goodZell =
      "window.ZELL = { native: function (m) { return Promise.resolve({ version: '9.9.9' }); } };";
  const std::string goodParser = "window.schoolParser = function () { return { signIn: true }; };";
  // Each case breaks one thing only. An empty zell.js leaves window.ZELL undefined; the page's
  // 9.9.9 differs from the expected 1.0.0; signIn must be a Boolean, so the text 'true' fails just
  // as a missing value does.
  const VerifyCase cases[] = {
      {"no bridge function", "", goodParser, "9.9.9", "The local interface did not initialize."},
      {"another version", goodZell, goodParser, "1.0.0", "The interface could not communicate with native services."},
      {"signIn as text", goodZell, "window.schoolParser = function () { return { signIn: 'true' }; };", "9.9.9",
       "The local school parser failed its startup check."},
      {"no signIn", goodZell, "window.schoolParser = function () { return {}; };", "9.9.9",
       "The local school parser failed its startup check."},
  };
  for (const VerifyCase& c : cases) {
    // Takes down the previous case's page before opening the next in the same folder. readyCount
    // must return to 0 because open() waits for exactly 1.
    TearDown();
    recorder.calls.clear();
    readyCount = 0;
    open("<script src=\"zell.js\"></script>", {{"zell.js", c.zell}, {"school-parser.js", c.parser}}, c.version);
    try {
      // The order matters: a setup that fails here never reaches the parser check, so the two
      // parser cases use a bridge and version that agree.
      test::runUntil(host->verifyInterface());
      test::runUntil(checkSchoolParser(*host));
      ADD_FAILURE() << c.why << ": verified";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), c.error) << c.why;
    }
    EXPECT_TRUE(recorder.calls.empty()) << c.why << ": a bridge message was sent";
  }
}

TEST_F(BrowserHostTest, AlertsOnlyWhenACommittedLoadFails) {
  open();
  WebKitWebView* view = host->webView();
  // A failure during a load that had already committed cannot be made
  // with local files, so the web view's own signal is raised for it.
  auto failure = [view](WebKitLoadEvent stage) {
    return [view, stage] {
      GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, "The disk went away.");
      gboolean handled = FALSE;
      g_signal_emit_by_name(view, "load-failed", stage, "zell://ui/index.html", error, &handled);
      g_error_free(error);
      EXPECT_TRUE(handled) << "no stock error page";
    };
  };
  struct Case {
    const char* name;
    std::function<void()> load;
    std::vector<std::string> alerts;
  };
  // The last two cases raise the same error and differ only in the stage, so the stage alone
  // decides whether an alert is shown. The first is a real load of a file that does not exist.
  const std::vector<Case> cases = {
      {"a page that is not there fails before it commits",
       [view] { webkit_web_view_load_uri(view, "zell://ui/missing.html"); }, {}},
      {"a provisional failure", failure(WEBKIT_LOAD_STARTED), {}},
      {"a committed load that fails", failure(WEBKIT_LOAD_COMMITTED),
       {"Marrowby could not load its interface: The disk went away."}},
  };
  for (const Case& c : cases) {
    alerts.clear();
    // open() left the count at 1; from 0, any report of a loaded page after the failure would
    // show.
    readyCount = 0;
    c.load();
    // A fixed wait, as two of the cases expect no alert at all.
    test::loopFor(300ms);
    EXPECT_EQ(alerts, c.alerts) << c.name;
    EXPECT_EQ(readyCount, 0) << c.name;
  }
}

// No page is opened here; the reader is called directly on the folder. The first write leaves
// school-parser.js absent, the second creates it with bytes that are not UTF-8, and both must end
// in an AppError.
TEST_F(BrowserHostTest, TheParserScriptMustBeReadableUtf8) {
  test::writeFiles(dir.path() / "resources", {{"index.html", "<p>x</p>"}});
  EXPECT_THROW(readSchoolParser(dir.path() / "resources"), AppError);
  test::writeFiles(dir.path() / "resources", {{"school-parser.js", "\xFF\xFE"}});
  EXPECT_THROW(readSchoolParser(dir.path() / "resources"), AppError);
}

}  // namespace
}  // namespace mb
