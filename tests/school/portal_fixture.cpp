/*
 * Drives a SchoolClient on the test's own thread against a portal that is steered through files.
 * setControl() writes the switches and requests() reads back the log, so a test sets a fault,
 * starts a task and judges what went over the wire. run() and start() wrap the task in capture(),
 * which puts its result into a shared Outcome, while waitFor() turns the main context until a
 * condition holds. SetUp() has to create the directory and the importer before restart() builds
 * the store and the client on them.
 */
#include "tests/school/portal_fixture.h"

#include "legacy/importer.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/async/executor.h"
#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/core/identity.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/time_scale.h"

namespace mb::test {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Both parameters are taken by value, so the coroutine owns the task and a share of the outcome
// after start() has returned. `done` is set last, once the value or the error is in place.
Task<void> capture(Task<Json> task, std::shared_ptr<Outcome> outcome) {
  try {
    outcome->value = co_await std::move(task);
  } catch (const AppError& e) {
    outcome->error = e.message();
  } catch (const std::exception& e) {
    outcome->error = std::string("unexpected: ") + e.what();
  }
  outcome->done = true;
}

// The parser's input file (built outside the coroutine: g++ 12 miscompiles
// braced JSON initialisers inside a coroutine body).
std::string writeRequest(const TempDir& dir, const std::string& kind, Json data) {
  Json request = Json::object();
  request["kind"] = kind;
  request["data"] = std::move(data);
  writeFile(dir.path() / "request.json", writeJson(request));
  return (dir.path() / "request.json").string();
}

}  // namespace

Task<Json> nodeParser(std::string kind, Json data) {
  auto file = std::make_shared<TempDir>();
  std::string path = writeRequest(*file, kind, std::move(data));
  std::string runner = std::string(MB_SOURCE_DIR) + "/tests/school/parser/run_parser.mjs";
  // The process runs through offload() so that the main context keeps turning while node works.
  // The fixed time zone keeps dates in the answer independent of the machine.
  auto job = offload([runner, path] {
    return runProcess({"/usr/bin/env", "node", runner, path}, {"TZ=Asia/Shanghai"});
  });
  ProcessResult result = co_await job;
  if (result.status != 0) throw AppError(result.err);
  Json answer = Json::parse(result.out);
  if (!answer.is_object()) throw AppError("The school page could not be parsed.");
  co_return answer;
}

KeyringSession* PortalTest::sharedKeyring = nullptr;
std::function<Task<Json>(std::string kind, Json data)> PortalTest::parserHook = nodeParser;

void PortalTest::SetUp() {
  ASSERT_FALSE(env("PORTAL_LOG").empty()) << "run under tests/peers/school/portal_netns.sh";
  // The test body is the main context's thread, as the app's services are.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  // The control file outlives a test, so switches left by the one before are cleared here.
  setControl(Json::object());
  {
    std::ifstream in(env("PORTAL_LOG"));
    std::string line;
    logStart = 0;
    while (std::getline(in, line)) ++logStart;
  }
  if (sharedKeyring) {
    keys().secretTool({"clear", "service", school::PasswordVault::kService});
  } else {
    keyring = std::make_unique<KeyringSession>();
  }
  dir = std::make_unique<TempDir>();
  importer = legacy::makeImporter();
  restart();
}

void PortalTest::TearDown() {
  client.reset();
  // Let work that was cancelled with the client unwind. A keyring call still
  // running on a worker thread, or queued for one, holds its backend until it
  // ends; the keyring goes only after the last. Its bus going away under a
  // call would end this process (the shared connection exits on close) or
  // leave the next test that closed connection.
  secrets.reset();
  // A weak pointer expires only when the client, the fixture and any worker call have let go of
  // the backend; without the two resets above, this would wait until the timeout.
  const bool settled = waitFor([&] {
    return std::all_of(allSecrets_.begin(), allSecrets_.end(), [](const auto& s) { return s.expired(); });
  });
  EXPECT_TRUE(settled) << "a keyring call was still running when the test ended";
  // A zero timeout still drains the main context once, so callbacks that are ready run while the
  // store exists.
  waitFor([] { return false; }, std::chrono::seconds(0));
  store.reset();
  keyring.reset();
  g_main_context_release(nullptr);
}

void PortalTest::restart(school::SchoolClient::Options options) {
  // The client refers to the store, so it goes before the store is replaced.
  client.reset();
  store = std::make_unique<LocalState>(dir->path() / "state", false, *importer,
                                       Json{{"snapshot", school::SchoolStore::emptySnapshot()}});
  auto real = std::make_shared<school::SecretServiceBackend>(
      school::PasswordVault::kService, school::PasswordVault::kAccount, school::PasswordVault::kLabel);
  secrets = std::make_shared<CountingSecrets>(real);
  // Earlier backends stay listed, because a call of a client from before the restart may still be
  // running at TearDown().
  allSecrets_.push_back(secrets);
  client = std::make_unique<school::SchoolClient>(*store, secrets, *this, *this, options);
}

void PortalTest::setControl(const Json& control) { writeFile(env("PORTAL_CONTROL"), writeJson(control)); }

std::vector<Json> PortalTest::requests() const {
  std::vector<Json> out;
  std::ifstream in(env("PORTAL_LOG"));
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    // The counter moves for blank lines too, as the count in SetUp() does. With 12 lines logged
    // before the test, indexes 0 to 11 are skipped and the thirteenth line is the first one
    // returned.
    if (n++ < logStart || line.empty()) continue;
    out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> PortalTest::requestsTo(const std::string& path, const std::string& method) const {
  std::vector<Json> out;
  for (Json& entry : requests()) {
    // Entries without a method are the portal's events, such as "holding", and not requests.
    if (!entry.contains("method")) continue;
    if (entry["path"] == path && (method.empty() || entry["method"] == method)) out.push_back(std::move(entry));
  }
  return out;
}

std::string PortalTest::header(const Json& entry, const std::string& name) {
  for (const Json& h : entry["headers"]) {
    if (g_ascii_strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  }
  return "<absent>";
}

std::string PortalTest::body(const Json& entry) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(entry["body"].get<std::string>().c_str(), &length);
  std::string out(reinterpret_cast<char*>(bytes), length);
  g_free(bytes);
  return out;
}

Outcome PortalTest::run(Task<Json> task, std::chrono::seconds timeout) {
  auto outcome = start(std::move(task));
  // An unfinished outcome has an empty error, just like a success, so the timeout has to be
  // recorded as a failure here.
  if (!waitFor([&] { return outcome->done; }, timeout)) ADD_FAILURE() << "the task did not finish";
  return *outcome;
}

std::shared_ptr<Outcome> PortalTest::start(Task<Json> task) {
  auto outcome = std::make_shared<Outcome>();
  spawn(capture(std::move(task), outcome));
  return outcome;
}

bool PortalTest::waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // A short tick wakes the loop to look at conditions outside it (the log).
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = false;
  while (true) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The condition is tested before the deadline, so it gets one look even with no time left. The
    // blocking iteration below returns at the next tick at the latest, about 20 ms later.
    if ((met = done())) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

bool PortalTest::loggedEvent(const std::string& event, const std::string& path) const {
  for (const Json& entry : requests()) {
    if (entry.value("event", "") == event && entry.value("path", "") == path) return true;
  }
  return false;
}

// Asks the keyring without going through the client's backend, so the answer shows what is really
// stored and calls() does not change.
std::optional<std::string> PortalTest::storedPassword() const {
  int status = -1;
  std::string out = keys().secretTool(
      {"lookup", "service", school::PasswordVault::kService, "account", school::PasswordVault::kAccount}, "",
      &status);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace mb::test
