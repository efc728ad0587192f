// Test harness: the school client against the fake portal (started by
// tests/peers/school/portal_netns.sh around the test binary), a real
// gnome-keyring and a state store in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/core/json_util.h"
#include "base/state/legacy_importer.h"
#include "base/state/local_state.h"
#include "school/password_vault.h"
#include "school/school_client.h"
#include "school/secret_service_backend.h"
#include "tests/school/keyring_session.h"
#include "tests/support/temp_dir.h"

namespace mb::test {

// Counts the keyring calls of the client, then makes them for real.
class CountingSecrets : public school::SecretBackend {
 public:
  explicit CountingSecrets(std::shared_ptr<school::SecretBackend> real) : real_(std::move(real)) {}
  int calls() const { return calls_; }
  school::SecretLookup lookup(bool allowInteraction) override {
    ++calls_;
    return real_->lookup(allowInteraction);
  }
  school::SecretStatus update(std::string_view s) override {
    ++calls_;
    return real_->update(s);
  }
  school::SecretStatus add(std::string_view s) override {
    ++calls_;
    return real_->add(s);
  }
  school::SecretStatus remove() override {
    ++calls_;
    return real_->remove();
  }

 private:
  std::shared_ptr<school::SecretBackend> real_;
  std::atomic<int> calls_{0};
};

// The outcome of a task run in the background.
struct Outcome {
  bool done = false;
  std::optional<Json> value;
  std::string error;  // the failure's message, "" on success
};

// The real school-parser.js in jsdom, one node process per call.
Task<Json> nodeParser(std::string kind, Json data);

class PortalTest : public ::testing::Test, public school::PageParser, public school::SyncEvents {
 public:
  // The keyring of the test: its own, or one shared by the whole run (set
  // before any test when something else in the process, such as WebKit,
  // keeps the session bus connection).
  static KeyringSession* sharedKeyring;
  // The page parser the clients get: the real script in jsdom, unless the
  // run has a web host.
  static std::function<Task<Json>(std::string kind, Json data)> parserHook;

  // The client's page parser and its word after each automatic sync.
  Task<Json> parse(std::string kind, Json data) override { return parserHook(std::move(kind), std::move(data)); }
  void automaticSyncFinished() override {
    if (onAutomaticSync) onAutomaticSync();
  }

 protected:
  void SetUp() override;
  void TearDown() override;

  // A new client on the current state directory (a restart of the app).
  void restart(school::SchoolClient::Options options = {});
  // Fault switches of the portal (replaces earlier ones).
  void setControl(const Json& control);
  // The portal's log entries written since this test began.
  std::vector<Json> requests() const;
  // Requests to `path` (method, when given) since this test began.
  std::vector<Json> requestsTo(const std::string& path, const std::string& method = "") const;
  static std::string header(const Json& entry, const std::string& name);
  static std::string body(const Json& entry);

  // Runs the task to its end; its value, or its failure's message.
  Outcome run(Task<Json> task, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Starts the task in the background.
  std::shared_ptr<Outcome> start(Task<Json> task);
  // Iterates the main context until `done` holds; false once `timeout` (an
  // idle machine's bound, stretched by the time scale) has passed.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30));
  bool loggedEvent(const std::string& event, const std::string& path) const;

  school::SignIn signInArgs(const std::string& password = "pass word") const {
    return {"portal.test", " student ", password};
  }
  std::optional<std::string> storedPassword() const;

  KeyringSession& keys() const { return sharedKeyring ? *sharedKeyring : *keyring; }

  std::unique_ptr<KeyringSession> keyring;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<LegacyImporter> importer;
  std::unique_ptr<LocalState> store;
  std::shared_ptr<CountingSecrets> secrets;
  std::unique_ptr<school::SchoolClient> client;
  std::function<void()> onAutomaticSync;  // what a test does after each automatic sync
  std::size_t logStart = 0;  // log lines written before this test

 private:
  std::vector<std::weak_ptr<CountingSecrets>> allSecrets_;  // every backend this test's clients were given
};

}  // namespace mb::test
