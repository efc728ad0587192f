// SchoolClient: the app's client of the school's PowerSchool portal.
//
// Signs in with the portal's own form, keeps the password in the desktop
// keyring, turns the portal's pages into the cached snapshot through the
// page parser, loads course details on demand and signs in again every 15
// minutes without asking anything. One per app, on the GLib main context;
// every await is followed by a check that the work is still current.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/cancel.h"
#include "base/async/generation.h"
#include "base/async/task.h"
#include "base/async/timer.h"
#include "base/core/json_util.h"
#include "base/core/url.h"
#include "base/net/http_session.h"
#include "school/password_vault.h"
#include "school/school_request.h"
#include "school/school_service.h"
#include "school/school_store.h"

namespace mb {
class LocalState;
}

namespace mb::school {

inline constexpr const char* kInProgress = "A school connection is already in progress.";
inline constexpr const char* kSignInFailed = "Sign in failed. Check your school address and credentials.";
inline constexpr const char* kConnectFirst = "Connect to PowerSchool first.";
inline constexpr const char* kWaitForSync =
    "Wait for the school synchronization to finish before loading course details.";
inline constexpr const char* kRefreshFirst = "Refresh the school connection before opening this course.";
inline constexpr const char* kNoDetailsPage = "This course has no assignment details page.";
inline constexpr const char* kInvalidAssignments = "Invalid assignment response.";
// The portal session is kept fresh by signing in again every 15 minutes.
inline constexpr std::chrono::seconds kAutomaticSyncInterval{900};

class SchoolClient final : public SchoolService {
 public:
  struct Options {
    SchoolTimeouts timeouts;                                   // of every sign-in session
    std::chrono::milliseconds automaticInterval = kAutomaticSyncInterval;
  };

  SchoolClient(LocalState& store, std::shared_ptr<SecretBackend> secrets, PageParser& parser, SyncEvents& events,
               Options options);
  ~SchoolClient() override;
  SchoolClient(const SchoolClient&) = delete;
  SchoolClient& operator=(const SchoolClient&) = delete;

  std::optional<Account> account() const override;
  Task<Json> connect(SignIn signIn, bool automatic) override;
  Task<Json> sync() override;
  void logout() override;
  Task<Json> course(std::string id) override;
  // Starts the 15-minute automatic synchronisation, once per run.
  void startAutomaticSync() override;
  void cancelAutomaticAttempt() override;
  void stopAutomaticTimer() override;
  // The jar of the last successful sign-in's session.
  std::optional<std::vector<HttpCookie>> cookies() const override;

  // The session of the last successful sign-in (its cookies hold the portal
  // login), or nullptr.
  std::shared_ptr<HttpSession> session() const { return session_ ? session_->http : nullptr; }
  std::uint64_t generation() const { return attempts_.value(); }
  bool attemptInProgress() const { return active_.has_value(); }
  bool automaticTaskRunning() const { return automaticTask_ != nullptr; }
  std::int64_t courseLoads() const { return courseLoads_; }

 private:
  // A session with the token that invalidates it: cancelling the token ends
  // every request on it and refuses later ones.
  struct Session {
    std::shared_ptr<HttpSession> http;
    std::shared_ptr<CancelToken> token;
    void invalidate() const { token->cancel(); }
  };
  struct ConnectionAttempt {
    std::uint64_t generation;
    bool automatic;
    Session connection;
  };

  Task<Json> connectWith(SignIn signIn, bool automatic, std::shared_ptr<CancelToken> task);
  Task<Json> parse(std::string kind, Json data);
  void enqueueAutomaticSync();
  Task<void> automaticRun(std::weak_ptr<bool> alive, std::int64_t taskGeneration, SignIn account,
                          std::shared_ptr<CancelToken> task);

  SchoolStore store_;
  std::shared_ptr<SecretBackend> secrets_;  // shared with offloaded keyring calls
  PageParser& parser_;
  SyncEvents& events_;
  Options options_;
  std::optional<Session> session_;          // of the last successful sign-in
  Generation attempts_;                     // raised by sign-ins, sign-out and cancelled automatic attempts
  std::optional<ConnectionAttempt> active_;  // the sign-in in progress
  std::int64_t courseLoads_ = 0;            // course-detail loads in progress
  std::shared_ptr<CancelToken> automaticTask_;  // the running automatic task, cancelled to stop it
  std::int64_t automaticTaskGeneration_ = 0;
  std::unique_ptr<Timer> automaticTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // expires with the client
};

// The app's school service: the client over the desktop keyring.
std::unique_ptr<SchoolService> makeSchoolService(LocalState& store, PageParser& parser, SyncEvents& events);

}  // namespace mb::school
