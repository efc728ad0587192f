/*
 * Runs page operations through a real Router and checks which services it calls, in what order,
 * which events it sends and what it returns. The services are fakes that write to one shared log,
 * so the order of calls across services can be compared as a single list; Faults makes chosen
 * calls fail. The store and the event sender are real, and the fixture itself receives the events
 * and acts as the router's host. Log, events and faults last for a whole test, so a test with
 * several steps clears them in between. One test puts the real assistant in place of its fake.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/page_events.h"
#include "app/bridge/router.h"
#include "app/bridge/workspace.h"
#include "base/core/app_error.h"
#include "assistant/assistant.h"
#include "assistant/assistant_service.h"
#include "legacy/importer.h"
#include "school/school_service.h"
#include "updater/updater.h"
#include "services/campus_webkit.h"
#include "services/forum_webkit.h"
#include "services/notice.h"
#include "services/reminder.h"
#include "services/settings.h"
#include "services/translation.h"
#include "app/bridge/vpn_contract.h"
#include "vpn/vpn_service.h"
#include "base/state/local_state.h"
#include "tests/support/run_until.h"
#include "tests/support/temp_dir.h"

namespace mb {
namespace {

using Log = std::vector<std::string>;

// Each fake records its calls in one shared log and answers with a result
// naming the call, or fails when told to.
struct Faults {
  // An empty member lets its call succeed; a text becomes the message of the AppError thrown. The
  // fakes point at the fixture's single Faults, so a test can change them between two invocations.
  std::optional<std::string> disconnect, logout, reminders, connect, reveal;
};

Json named(const std::string& call) { return Json{{"from", call}}; }

// The text is taken by value because a coroutine keeps its own copy of such a parameter, while a
// reference could outlive the temporary string passed in.
Task<Json> answer(Log* log, std::string call) {
  log->push_back(call);
  co_return named(call);
}

Task<void> doneOrFail(Log* log, std::string call, std::optional<std::string> fault) {
  // Logged before the fault is looked at, so a failed call still shows in the log. The clearing
  // tests need this to tell which step stopped the operation.
  log->push_back(call);
  if (fault) throw AppError(*fault);
  co_return;
}

// The VPN's typed results carry the call's name where the page's JSON shows it.
struct FakeVpn final : vpn::VpnService {
  Log* log;
  Faults* faults;
  FakeVpn(Log* l, Faults* f) : log(l), faults(f) {}
  static vpn::VpnStatus statusNamed(std::string call) {
    vpn::VpnStatus status;
    status.message = std::move(call);
    return status;
  }
  static vpn::SubscriptionInfo infoNamed(std::string call) { return vpn::SubscriptionInfo{std::move(call), true, ""}; }
  // Not logged: the app state carries this status, so logging it would put entries into the exact
  // call lists of operations that only send the state.
  vpn::VpnStatus status() const override { return statusNamed("vpn.status"); }
  vpn::SubscriptionInfo subscriptionInfo() const override {
    log->push_back("vpn.subscriptionInfo");
    return infoNamed("vpn.subscriptionInfo");
  }
  vpn::SubscriptionInfo setSubscription(std::string url) override {
    log->push_back("vpn.setSubscription:" + url);
    return infoNamed("vpn.setSubscription");
  }
  vpn::SubscriptionInfo clearSubscription() override {
    log->push_back("vpn.clearSubscription");
    return infoNamed("vpn.clearSubscription");
  }
  Task<vpn::NodeList> nodes() override {
    log->push_back("vpn.nodes");
    co_return vpn::NodeList{{}, std::nullopt, infoNamed("vpn.nodes")};
  }
  Task<vpn::VpnStatus> connect(std::string nodeId) override {
    // The node id goes into both the log and the answer, so a missing id is visible as
    // "vpn.connect:" with nothing after the colon.
    log->push_back("vpn.connect:" + nodeId);
    co_return statusNamed("vpn.connect:" + nodeId);
  }
  Task<vpn::VpnStatus> disconnect() override {
    log->push_back("vpn.disconnect");
    // Thrown after logging, so the log ends with this entry when disconnecting fails.
    if (faults->disconnect) throw AppError(*faults->disconnect);
    co_return statusNamed("vpn.disconnect");
  }
  Task<vpn::LatencyReport> latency() override {
    log->push_back("vpn.latency");
    // A latency report has no message of its own here, so the name travels as the node id of its
    // only result, where answeredBy looks last.
    co_return vpn::LatencyReport{{vpn::LatencyResult{"vpn.latency", std::nullopt}}, {}};
  }
  Task<vpn::Reachability> wechat() override {
    log->push_back("vpn.wechat");
    co_return vpn::Reachability{false, false, std::nullopt, std::nullopt, "vpn.wechat"};
  }
};

// Which call answered: the "from" of the fakes' JSON results, or where the
// VPN's typed results show it.
std::string answeredBy(const Json& result) {
  // The keys are tried in this order and the first that holds a string wins. A connect answer, for
  // example, has neither "from" nor "url" and is recognised by its "message".
  for (const char* key : {"from", "url", "message"}) {
    if (const std::string* value = stringMember(result, key)) return *value;
  }
  const Json* results = member(result, "results");
  // The array is checked for type and emptiness before its first entry is read; a result with no
  // recognisable name gives an empty string.
  if (results != nullptr && results->is_array() && !results->empty()) return (*results)[0].value("nodeId", "");
  return "";
}

struct FakeUpdater final : updater::Updater {
  Log* log;
  std::filesystem::path updates;  // its updates folder, which no call makes
  // Stands for the updater's current channel; FakeUserServices::save turns it over when
  // flipBetaOnSave is set.
  bool betaNow = false;
  bool flipBetaOnSave = false;
  FakeUpdater(Log* l, std::filesystem::path folder) : log(l), updates(std::move(folder)) {}
  // The text names the call, so an operation that answers with the update status can be recognised
  // by it. Like the VPN status it is not logged.
  updater::UpdateStatus status() const override { return {updater::UpdateState::idle, "updater.status", std::nullopt, std::nullopt}; }
  std::filesystem::path directory() const override { return updates; }
  bool beta() const override { return betaNow; }
  void begin() override { log->push_back("updater.begin"); }
  void check() override { log->push_back("updater.check"); }
  void channelChanged() override { log->push_back("updater.channelChanged"); }
  Task<void> install(bool restart) override {
    // The flag is written into the entry, so the log shows whether an install was asked to restart
    // or to quit.
    return doneOrFail(log, restart ? "updater.install:restart" : "updater.install:quit", std::nullopt);
  }
};

// The counterpart of answer for a service that returns plain text.
Task<std::string> answerText(Log* log, std::string call) {
  log->push_back(call);
  co_return call;
}

struct FakeAssistant final : assistant::AssistantService {
  Log* log;
  explicit FakeAssistant(Log* l) : log(l) {}
  assistant::AssistantStatus status() const override {
    // Fixed values: pause and resume are only logged and do not change them, so both operations
    // are expected to return this same status.
    return {true, "", assistant::Phase::paused, 12.5, "assistant.status", 1117};
  }
  bool wantsLoginItem() const override { return false; }
  void loginItemApplied() override {}
  void begin() override {}
  void pause() override { log->push_back("assistant.pause"); }
  void resume() override { log->push_back("assistant.resume"); }
  Task<std::string> ask(assistant::AssistantQuestion question) override {
    return answerText(log, "assistant.ask:" + question.user.value_or("") + ":" +
                               std::to_string(question.maxTokens.value_or(-1)));
  }
  void relaunch() override { log->push_back("assistant.relaunch"); }
  void stopWorker() override {}
};

struct FakeSchool final : school::SchoolService {
  Log* log;
  Faults* faults;
  // The same store the router works on, so an account change made here is one the router can
  // really observe.
  LocalState* store;
  Json accountAfter;  // what a successful connect or sync stores
  FakeSchool(Log* l, Faults* f, LocalState* s) : log(l), faults(f), store(s) {}
  // An account exists only when both members are strings. A stored username alone, or a username
  // of 5, counts as no account, and the sign-in table relies on this.
  std::optional<school::Account> account() const override {
    const Json* school = member(store->value(), "school");
    if (school == nullptr || !stringMember(*school, "baseURL") || !stringMember(*school, "username")) return std::nullopt;
    return school::Account{*stringMember(*school, "baseURL"), *stringMember(*school, "username")};
  }
  Task<Json> connect(school::SignIn args) override { return signIn(std::move(args)); }
  Task<Json> signIn(school::SignIn args) {
    log->push_back("school.connect:" + args.username);
    // Thrown before the store is written, so a failed sign-in leaves the stored account as it was.
    if (faults->connect) throw AppError(*faults->connect);
    // The account that ends up stored is the test's choice and does not depend on the arguments
    // given.
    store->set("school", accountAfter);
    co_return named("school.connect");
  }
  Task<Json> sync() override { return syncNow(); }
  Task<Json> syncNow() {
    log->push_back("school.sync");
    store->set("school", accountAfter);
    co_return named("school.sync");
  }
  void logout() override {
    // Only recorded; the stored account stays, so whatever disappears from the store in the
    // clearing test was removed by the router.
    log->push_back("school.logout");
    if (faults->logout) throw AppError(*faults->logout);
  }
  Task<Json> course(std::string id) override { return answer(log, "school.course:" + id); }
  void startAutomaticSync() override {}
  void cancelAutomaticAttempt() override { log->push_back("school.cancelAutomaticAttempt"); }
  void stopAutomaticTimer() override {}
  std::optional<std::vector<HttpCookie>> cookies() const override { return std::nullopt; }
};

// Every user-service feature, logging its calls and answering with values
// the tests recognise.
struct FakeUserServices final : services::UserSettings,
                                services::ClassReminders,
                                services::TextTranslator,
                                services::ForumService,
                                services::CampusDirectory,
                                services::ServiceNotice {
  Log* log;
  Faults* faults;
  FakeUpdater* updater;
  // Returned by notice(); empty means there is none to show in the state.
  std::optional<services::Notice> held;
  FakeUserServices(Log* l, Faults* f, FakeUpdater* u) : log(l), faults(f), updater(u) {}
  void applyWindowAppearance() override {}
  Task<services::Settings> save(services::SettingsPatch patch) override {
    // The flip happens during the save, so beta() answers differently before and after it, as it
    // would when a saved channel takes effect.
    if (updater->flipBetaOnSave) updater->betaNow = !updater->betaNow;
    log->push_back("services.saveSettings:" + patch.channel.value_or(""));
    // Only the channel and the reminders are copied back, so a language in the patch does not come
    // back in the result.
    services::Settings saved;
    saved.channel = patch.channel;
    saved.reminders = patch.reminders;
    co_return saved;
  }
  Task<void> schedule() override { return doneOrFail(log, "services.scheduleReminders", faults->reminders); }
  Task<services::Translation> translate(services::TranslationRequest request, std::shared_ptr<CancelToken>) override {
    // Both languages and the text are in the entry, so swapped or altered arguments would show.
    log->push_back("services.translate:" + request.text + ":" + request.from + ">" + request.to);
    services::Translation translation;
    translation.text = "T(" + request.text + ")";
    translation.detectedLanguage = "en";
    translation.provider = "Fake";
    co_return translation;
  }
  Task<services::ForumOpening> open(GtkWindow*) override {
    log->push_back("services.openForum");
    services::ForumOpening opening;
    opening.message = "opened";
    co_return opening;
  }
  Task<void> clear() override { return doneOrFail(log, "services.clearForum", std::nullopt); }
  Task<void> updateTheme() override { co_return; }
  services::CampusLookup open(std::string room) override {
    log->push_back("services.openMap:" + room);
    // Uses the services' own lookup functions rather than a made-up answer, so the building number
    // in the result is really derived from the room.
    return services::campusLookup(room, services::buildingNumber(room));
  }
  void refresh() override {}
  Task<void> fetch() override { co_return; }
  std::optional<services::Notice> notice() const override { return held; }
};

// A desktop with a program for folders and no file manager: a file is shown
// by handing its folder to that program, and, as GIO there, a folder that
// does not exist has no type and so no program.
struct FakeWorkspace final : Workspace {
  Log* log;
  Faults* faults;
  FakeWorkspace(Log* l, Faults* f) : log(l), faults(f) {}
  void openLink(const std::string& url) override { log->push_back("workspace.openLink:" + url); }
  Task<void> revealFile(std::filesystem::path file) override {
    // Only the folder has to exist, not the file: the log may be shown before its first line is
    // written.
    const std::filesystem::path folder = file.parent_path();
    // A fault set by the test wins over the folder check, so both kinds of failure can be
    // produced.
    std::optional<std::string> fault = faults->reveal;
    if (!fault && !std::filesystem::is_directory(folder)) {
      fault = "Error when getting information for file “" + folder.string() + "”: No such file or directory";
    }
    return doneOrFail(log, "workspace.revealFile:" + file.string(), fault);
  }
};

class RouterTest : public ::testing::Test, public EventSink, public RouterHost {
 public:
  // Stores the event's page name with a copy of its value, so later changes to the store do not
  // alter what was recorded.
  void send(PageEvent event, const Json& value) override {
    events.emplace_back(std::string(pageEventName(event)), value);
  }
  // There is no window in these tests; the forum fake ignores the one it is given.
  GtkWindow* mainWindow() override { return nullptr; }

 protected:
  // One services object fills six places of Router::Services because it implements six interfaces.
  // The version passed last is the one the state must show.
  RouterTest()
      : importer(legacy::makeImporter()),
        store(dir.path() / "state", true, *importer, Json::object()),
        vpn(&log, &faults),
        updater(&log, dir.path() / "state/updates"),
        assistant(&log),
        school(&log, &faults, &store),
        services(&log, &faults, &updater),
        workspace(&log, &faults),
        pageEvents(*this),
        router(Router::Services{store, school, updater, vpn, services, services, services, services, services, services,
                                assistant, workspace},
               pageEvents, *this, "2.0.0") {}

  // Drives the task to its end, so log, events and store are settled when this returns. An error
  // from the operation comes out here.
  Json invoke(const std::string& method, Json args = Json::object()) {
    return test::runUntil(router.invoke(method, std::move(args)));
  }
  // Catches AppError alone; another kind of exception ends the test. An operation that succeeds
  // yields a text that matches none of the expected sentences.
  std::string failure(const std::string& method, Json args = Json::object()) {
    try {
      invoke(method, std::move(args));
    } catch (const AppError& e) {
      return e.message();
    }
    return "(no failure)";
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : events) names.push_back(name);
    return names;
  }

  // Members are built in this order, whatever the constructor's list says, and destroyed in
  // reverse. The folder must come before the store kept in it, the log and faults before the fakes
  // that point to them, the store before the school, the updater before the services, and the
  // router last because it refers to them.
  test::TempDir dir;
  std::unique_ptr<LegacyImporter> importer;
  LocalState store;
  Log log;
  Faults faults;
  std::vector<std::pair<std::string, Json>> events;
  FakeVpn vpn;
  FakeUpdater updater;
  FakeAssistant assistant;
  FakeSchool school;
  FakeUserServices services;
  FakeWorkspace workspace;
  PageEvents pageEvents;
  Router router;
};

// The rows that state a rule of the router: which operations send the state
// or a snapshot, how an argument of another type reaches the service, and
// the order of the steps of an operation.
TEST_F(RouterTest, OperationsCallTheirServiceAndSendTheirEvents) {
  // Arguments of a wrong type do not fail in these rows: a course id of 5 and a subscription
  // address of false both reach the service as empty text, hence the entries that end in a colon.
  // An args value left as {} is a JSON null.
  struct Case {
    const char* method;
    Json args;
    Log calls;
    std::vector<std::string> events;
    Json resultFrom;  // the "from" of the result (an update status's message), or null to skip
  } cases[] = {
      {"settings.save", {{"channel", "beta"}}, {"services.saveSettings:beta"}, {"state"}, nullptr},
      {"assistant.ask", {{"user", "hi"}, {"maxTokens", 5}}, {"assistant.ask:hi:5"}, {}, nullptr},
      {"school.course", {{"id", 5}}, {"school.course:"}, {"snapshot"}, "school.course:"},
      {"map.open", {}, {"services.openMap:"}, {}, nullptr},
      {"vpn.setSubscription", {{"url", false}}, {"vpn.setSubscription:"}, {"state"}, "vpn.setSubscription"},
      {"vpn.clearSubscription", {}, {"vpn.clearSubscription"}, {"state"}, "vpn.clearSubscription"},
      {"vpn.connect", {}, {"vpn.connect:"}, {}, "vpn.connect:"},
      {"updates.check", {}, {"updater.check"}, {}, "updater.status"},
      {"updates.install", {}, {"updater.install:restart"}, {}, "updater.status"},
      // Before the updater's first log line: no updates folder yet.
      {"updates.log", {}, {"workspace.revealFile:" + (updater.updates / "update.log").string()}, {}, nullptr},
      {"external.open", {{"url", "https://example.org/a?b"}}, {"workspace.openLink:https://example.org/a?b"}, {}, nullptr},
      {"school.logout", {}, {"school.logout", "services.clearForum", "services.scheduleReminders"}, {"state"}, nullptr},
  };
  // The rows share one fixture, so their effects add up: the folder made by updates.log is still
  // there for the checks after the loop.
  for (const Case& c : cases) {
    log.clear();
    events.clear();
    // A null from a row without arguments is turned into an empty object before it reaches the
    // router.
    Json result = invoke(c.method, c.args.is_null() ? Json::object() : c.args);
    EXPECT_EQ(log, c.calls) << c.method;
    EXPECT_EQ(eventNames(), c.events) << c.method;
    if (!c.resultFrom.is_null()) {
      EXPECT_EQ(answeredBy(result), c.resultFrom) << c.method;
    }
  }
  // The folder updates.log made is private, as the updater's own.
  EXPECT_EQ(std::filesystem::status(updater.updates).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(invoke("assistant.relaunch"), Json({{"ok", true}}));
  // A second request succeeds as well, with the folder already in place.
  EXPECT_EQ(invoke("updates.log"), Json({{"ok", true}}));
  const Json paused = {{"eligible", true}, {"reason", ""},           {"phase", "paused"},
                       {"percent", 12.5},  {"message", "assistant.status"}, {"sizeMB", 1117}};
  EXPECT_EQ(invoke("assistant.pause"), paused);
  EXPECT_EQ(invoke("assistant.resume"), paused);
  // Without maxTokens the service sees no limit, which the fake shows as -1.
  EXPECT_EQ(invoke("assistant.ask", {{"user", "hi"}}), Json({{"text", "assistant.ask:hi:-1"}}));
  // The state is the store overlaid with the app's own entries.
  store.set("version", Json("0.0.0"));
  Json state = invoke("app.state");
  // The stored "0.0.0" loses to the version given to the router, so a stale entry in the store
  // cannot show through.
  EXPECT_EQ(state["version"], "2.0.0");
  EXPECT_EQ(state["vpn"], bridge::toJson(vpn.status()));
  // A missing percentage is written as null and not left out.
  EXPECT_EQ(state["update"], Json({{"state", "idle"}, {"message", "updater.status"}, {"percent", nullptr}}));
  EXPECT_EQ(state["assistant"], paused);
  // A missing notice is handled the other way: its key is absent.
  EXPECT_FALSE(state.contains("notice"));
}

// The real service on a processor it does not support: the bridge answers
// with its fixed status, and no operation leaves it.
TEST_F(RouterTest, AnUnsupportedAssistantAnswersWithItsFixedStatus) {
  // Counts what the assistant reports and how often it asks to quit. Its events counter is
  // unrelated to the fixture's list of the same name.
  struct Quiet : assistant::AssistantEvents, TerminationRequests {
    void assistantChanged(const assistant::AssistantStatus&) override { ++events; }
    void requestTermination() override { ++quits; }
    int events = 0, quits = 0;
  } quiet;
  assistant::AssistantConfig config;
  config.supported = false;
  config.directory = dir.path() / "assistant";
  // A harmless program, since a relaunch is really requested further down.
  config.relaunchProgram = "/bin/true";
  assistant::Assistant real(store, quiet, quiet, config);
  // Shares the store, the fakes and the event sender with the fixture's router; only the assistant
  // differs.
  Router unsupported(Router::Services{store, school, updater, vpn, services, services, services, services, services,
                                     services, real, workspace},
                     pageEvents, *this, "2.0.0");
  auto call = [&](const std::string& method, Json args) {
    return test::runUntil(unsupported.invoke(method, std::move(args)));
  };
  const Json status = {{"eligible", false}, {"reason", "processor"}, {"phase", "unsupported"},
                       {"percent", 0},      {"message", ""},         {"sizeMB", 1117}};
  // Makes this thread the owner of the default main context for the calls below; it fails if
  // another thread owns it. The release at the end of the test must match it.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  EXPECT_EQ(call("assistant.pause", Json::object()), status);
  EXPECT_EQ(call("assistant.resume", Json::object()), status);
  EXPECT_EQ(call("app.state", Json::object())["assistant"], status);
  try {
    call("assistant.ask", Json{{"system", ""}, {"user", "Hi"}});
    // Reached only if the question was answered. It records a failure without throwing, so the
    // handler below cannot swallow it.
    ADD_FAILURE() << "answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "The assistant is not available yet.");
  }
  // Relaunching works even though the assistant is unsupported: it asks for termination once,
  // which the quit counter confirms.
  EXPECT_EQ(call("assistant.relaunch", Json::object()), Json({{"ok", true}}));
  EXPECT_EQ(quiet.quits, 1);
  EXPECT_EQ(quiet.events, 0);
  // Neither the status calls nor the refused question may create the assistant's folder on disk.
  EXPECT_FALSE(std::filesystem::exists(config.directory));
  g_main_context_release(nullptr);
}

TEST_F(RouterTest, UserServiceOperationsCheckTheirArgumentsAndShapeTheirResults) {
  // The unset settings are left out of the result instead of appearing as null.
  EXPECT_EQ(invoke("settings.save", Json{{"channel", "beta"}, {"reminders", true}, {"language", "en"}}),
            (Json{{"channel", "beta"}, {"reminders", true}}));
  EXPECT_EQ(invoke("translate", Json{{"text", "x"}, {"from", "en"}, {"to", "de"}}),
            (Json{{"text", "T(x)"}, {"detectedLanguage", "en"}, {"provider", "Fake"}}));
  EXPECT_EQ(invoke("forum.open"), (Json{{"message", "opened"}, {"opened", true}}));
  // Room "5218" leads to building 5.
  EXPECT_EQ(invoke("map.open", Json{{"room", "5218"}})["building"], 5);
  // An empty room is not an error: the answer has a null building and a general message.
  Json none = invoke("map.open", Json{{"room", ""}});
  EXPECT_TRUE(none["building"].is_null());
  EXPECT_EQ(none["message"], "Campus building directory opened.");

  // Refused before the service is called (the contracts' own tables hold
  // every refusal).
  struct Case {
    const char* method;
    Json args;
    std::string error;
  } cases[] = {
      {"settings.save", {{"reminders", "yes"}}, "Invalid reminders setting."},
      {"translate", {{"text", "x"}, {"from", "en"}}, "Enter text and choose a target language."},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(failure(c.method, c.args), c.error) << c.args;
    // The empty log proves that the refusal came before any service was called.
    EXPECT_TRUE(log.empty()) << c.args;
  }
  // A held notice shows in the state.
  services.held = services::Notice{"42", "T", "C", "info"};
  // The four text fields of the notice appear under their own keys in the state.
  EXPECT_EQ(invoke("app.state")["notice"], (Json{{"id", "42"}, {"title", "T"}, {"content", "C"}, {"type", "info"}}));
}

TEST_F(RouterTest, RefusesNamesThatAreNotExactlyAnOperation) {
  // The names differ from real operations by case, a space, a missing part or a line break. None
  // may be trimmed or folded into a match, least of all the one close to data.clear, and the error
  // repeats the name unchanged.
  for (const char* name : {"App.state", "app.state ", " app.state", "APP.STATE", "app", "", "vpn.Connect", "data.clear\n"}) {
    log.clear();
    EXPECT_EQ(failure(name), std::string("Unknown native operation: ") + name) << name;
    EXPECT_TRUE(log.empty()) << name;
  }
}

// The page's whole API, written out here rather than taken from the router's
// table: a name that is dropped, renamed or added fails.
TEST_F(RouterTest, KnowsExactlyThePagesOperations) {
  const std::vector<std::string> api = {
      "app.state",        "settings.save",     "settings.language",     "assistant.pause",  "assistant.resume",
      "assistant.ask",    "assistant.relaunch", "school.login",         "school.sync",      "school.logout",
      "school.course",    "todos.save",         "translate",            "forum.open",       "map.open",
      "vpn.subscription", "vpn.setSubscription", "vpn.clearSubscription", "vpn.nodes",      "vpn.connect",
      "vpn.disconnect",   "vpn.latency",        "vpn.wechat",           "updates.check",    "updates.install",
      "updates.log",      "external.open",      "app.clear",            "data.clear"};
  // Compares whole lists, so the order of the router's table counts as well as its content.
  EXPECT_EQ(std::vector<std::string>(Router::operations().begin(), Router::operations().end()), api);
  for (const std::string& name : api) {
    // A search from position 0 returns 0 only if the text starts with the phrase. The operations
    // run without arguments and may fail for reasons of their own; they just must not be unknown.
    EXPECT_NE(failure(name).rfind("Unknown native operation", 0), 0u) << name;
  }
}

TEST_F(RouterTest, SettingsSaveAnnouncesAChannelChangeToTheUpdater) {
  updater.flipBetaOnSave = true;
  invoke("settings.save", Json{{"channel", "beta"}});
  // The updater is told after the save and not before it.
  EXPECT_EQ(log, (Log{"services.saveSettings:beta", "updater.channelChanged"}));
  log.clear();
  // The patch stays the same for the second save; what differs is that beta() no longer changes,
  // and so nothing is announced.
  updater.flipBetaOnSave = false;
  invoke("settings.save", Json{{"channel", "beta"}});
  EXPECT_EQ(log, (Log{"services.saveSettings:beta"}));
}

TEST_F(RouterTest, StoresOnlyAnAvailableLanguage) {
  // "system" counts as an available choice besides the actual languages.
  EXPECT_EQ(invoke("settings.language", Json{{"language", "system"}}), Json({{"language", "system"}}));
  EXPECT_EQ(store.value()["language"], "system");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state"}));
  events.clear();
  EXPECT_EQ(failure("settings.language", Json{{"language", "fr"}}), "Choose an available language.");
  // The refused language must neither replace the stored one nor send the state again.
  EXPECT_EQ(store.value()["language"], "system");
  EXPECT_TRUE(events.empty());
}

Json signIn(const std::string& username) {
  return Json{{"baseURL", "https://s"}, {"username", username}, {"password", "pw"}};
}

Json todo(std::string title, std::string id) { return Json{{"title", std::move(title)}, {"id", std::move(id)}}; }

TEST_F(RouterTest, StoresAndSendsACheckedToDoListAndNothingElse) {
  const Json items = Json::array({todo("a", "1"), todo("b", "2")});
  EXPECT_EQ(invoke("todos.save", Json{{"items", items}}), Json({{"items", items}}));
  EXPECT_EQ(store.value()["todos"], items);
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"todos"}));
  // The event carries the bare list, while the argument and the result wrap it in "items".
  EXPECT_EQ(events[0].second, items);
  events.clear();
  // One bad entry refuses the whole list; the valid first one is not saved on its own.
  EXPECT_EQ(failure("todos.save", Json{{"items", Json::array({todo("a", "1"), 5})}}), "Invalid to-do list.");
  EXPECT_EQ(store.value()["todos"], items) << "the stored list is unchanged";
  EXPECT_TRUE(events.empty());
}

TEST_F(RouterTest, OpensOnlyTheLinksTheContractAccepts) {
  // Plain http is allowed, and the query and fragment reach the desktop unchanged.
  EXPECT_EQ(invoke("external.open", Json{{"url", "http://example.org/x?y#z"}}), Json({{"ok", true}}));
  EXPECT_EQ(log, (Log{"workspace.openLink:http://example.org/x?y#z"}));
  log.clear();
  // A user name in front of the host is enough to refuse a link, and the desktop is not asked.
  EXPECT_EQ(failure("external.open", Json{{"url", "https://user@example.org/"}}), "This link is not allowed.");
  EXPECT_TRUE(log.empty());
}

// The desktop's sentence for a folder nothing opens names a content type;
// the page hears that the update log could not be shown.
TEST_F(RouterTest, AnUpdateLogNothingCanShowFailsWithItsSentence) {
  faults.reveal = "Failed to find default application for content type ‘inode/directory’";
  EXPECT_EQ(failure("updates.log"), "No program could open the folder of the update log.");
  // The desktop was asked, so the sentence was exchanged after its failure and not chosen in
  // advance.
  EXPECT_EQ(log, (Log{"workspace.revealFile:" + (updater.updates / "update.log").string()}));
}

TEST_F(RouterTest, SignInClearsTheForumOnlyWhenTheAccountChanged) {
  // An account needs both members as text. A username alone followed by a full account therefore
  // goes from none to one and clears the forum, while a username of 5 followed by an empty object
  // is none both times. A new address with the same username is a different account.
  struct Case {
    Json before;  // null: no account stored
    Json after;
    bool clearsForum;
  } cases[] = {
      {nullptr, Json::object(), false},
      {nullptr, {{"username", "ann"}, {"baseURL", "https://s"}}, true},
      {{{"username", "ann"}, {"baseURL", "https://s"}}, {{"username", "ann"}, {"baseURL", "https://s"}}, false},
      {{{"username", "ann"}, {"baseURL", "https://s"}}, {{"username", "ann"}, {"baseURL", "https://t"}}, true},
      {{{"username", 5}}, Json::object(), false},
      {{{"username", "ann"}}, {{"username", "ann"}, {"baseURL", "https://s"}}, true},
  };
  // Sign-in and sync follow the same rule, so both run through the same table.
  for (bool login : {true, false}) {
    for (const Case& c : cases) {
      // An empty optional, not a JSON null, is what leaves no account stored.
      store.set("school", c.before.is_null() ? std::nullopt : std::optional<Json>(c.before));
      school.accountAfter = c.after;
      log.clear();
      events.clear();
      Json result = login ? invoke("school.login", signIn("ann")) : invoke("school.sync");
      Log expected;
      // Only a sign-in cancels the automatic attempt, and it does so before connecting.
      if (login) expected = {"school.cancelAutomaticAttempt", "school.connect:ann"};
      else expected = {"school.sync"};
      // The forum is cleared before the reminders are rebuilt; the reminders are rebuilt whether
      // or not the account changed.
      if (c.clearsForum) expected.push_back("services.clearForum");
      expected.push_back("services.scheduleReminders");
      EXPECT_EQ(log, expected) << login << " " << c.before << " -> " << c.after;
      EXPECT_EQ(eventNames(), (std::vector<std::string>{"state"}));
      EXPECT_EQ(result.value("from", ""), login ? "school.connect" : "school.sync");
    }
  }
}

TEST_F(RouterTest, AFailedReminderRebuildAfterSignInBecomesANotification) {
  faults.reminders = "Reminders are off.";
  school.accountAfter = Json::object();
  // The sign-in itself still succeeds and returns the school's answer.
  EXPECT_EQ(invoke("school.login", signIn("ann")).value("from", ""), "school.connect");
  // The notification goes out before the state.
  ASSERT_EQ(eventNames(), (std::vector<std::string>{"notification", "state"}));
  EXPECT_EQ(events[0].second, Json({{"message", "Reminders are off."}}));
  events.clear();
  // The same reminder failure is still set here, yet signing out returns the state and sends no
  // notification.
  EXPECT_EQ(invoke("school.logout")["version"], "2.0.0") << "ignored at sign-out";
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"state"}));
}

TEST_F(RouterTest, AFailedSignInSendsNoEvent) {
  faults.connect = "Sign in failed. Check your school address and credentials.";
  EXPECT_EQ(failure("school.login", signIn("ann")), *faults.connect);
  EXPECT_TRUE(events.empty());
  // The log ends at the failed connect, so neither the forum nor the reminders were touched.
  EXPECT_EQ(log, (Log{"school.cancelAutomaticAttempt", "school.connect:ann"}));
}

// The automatic attempt gives way even to a sign-in whose input is refused.
TEST_F(RouterTest, ARefusedSignInStillCancelsTheAutomaticAttempt) {
  EXPECT_EQ(failure("school.login", Json{{"baseURL", "s"}, {"username", "ann"}, {"password", 5}}),
            "Enter a valid HTTPS school address, username and password.");
  // No connect entry: the arguments are refused after the cancellation but before the school
  // service is reached.
  EXPECT_EQ(log, (Log{"school.cancelAutomaticAttempt"}));
  EXPECT_TRUE(events.empty());
}

TEST_F(RouterTest, ClearingStopsAtTheFirstFailureAndOtherwiseKeepsOnlyTheLookSettings) {
  // Both names must behave the same, so each goes through the full sequence of failures and the
  // final success.
  for (const char* name : {"app.clear", "data.clear"}) {
    // Stored again on each pass, because the pass before ended by clearing it.
    store.set("todos", Json::array({todo("a", "1")}));
    store.set("appearance", Json("dark"));
    faults.disconnect = "Network restoration was not confirmed.";
    log.clear();
    events.clear();
    EXPECT_EQ(failure(name), "Network restoration was not confirmed.") << name;
    // Disconnecting comes first, so if it fails the account, the forum and the store are all left
    // alone.
    EXPECT_EQ(log, (Log{"vpn.disconnect"})) << name;
    EXPECT_EQ(store.value()["todos"].size(), 1u) << "the store is untouched";
    EXPECT_TRUE(events.empty());

    // Lets the first step pass so that the next failure comes from the sign-out.
    faults.disconnect.reset();
    faults.logout = "Sign-out failed.";
    log.clear();
    EXPECT_EQ(failure(name), "Sign-out failed.") << name;
    EXPECT_EQ(log, (Log{"vpn.disconnect", "school.logout"})) << name;
    // The store is cleared only after the sign-out succeeded.
    EXPECT_TRUE(store.value().contains("todos"));

    faults.logout.reset();
    // A reminder failure, unlike the two before it, does not stop the clearing and sends no
    // notification.
    faults.reminders = "ignored";
    log.clear();
    Json result = invoke(name);
    EXPECT_EQ(log, (Log{"vpn.disconnect", "school.logout", "services.clearForum", "services.scheduleReminders"})) << name;
    EXPECT_FALSE(store.value().contains("todos")) << name;
    EXPECT_EQ(store.value()["appearance"], "dark") << name;
    // The events were last cleared before the first failure, so this single state also shows that
    // the failed sign-out sent nothing.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"state"})) << name;
    // The result is taken after the clearing, so the page does not get the old list back.
    EXPECT_FALSE(result.contains("todos")) << name;
    // Keeps this fault out of the pass for the second name.
    faults.reminders.reset();
  }
}

}  // namespace
}  // namespace mb
