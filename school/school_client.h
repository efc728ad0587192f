// SchoolClient: the app's client of the school's PowerSchool portal.
//
// Signs in with the portal's own form, keeps the password in the desktop
// keyring, turns the portal's pages into the cached snapshot through the
// page parser, loads course details on demand and signs in again every 15
// minutes without asking anything. One per app, on the GLib main context.
// A sign-in is an attempt run through a table of steps; every await in a
// step is followed by the attempt's check that it is still current. Course
// loads and automatic runs carry the same guard (base/async/attempt_guard.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/attempt_guard.h"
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
  Task<Json> connect(SignIn signIn) override;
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
  bool attemptInProgress() const { return !active_.expired(); }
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
  // One sign-in: its guard, its own session, what the student typed and
  // what its steps have gathered so far (defined with the steps).
  class Attempt;
  // A step of the sign-in; it stops with CancelledError once the attempt is
  // no longer current.
  using SignInStep = AttemptGuard::Step<SchoolClient, Attempt>;
  static const SignInStep kSignInSteps[];
  // A course-detail load, counted in courseLoads_ while it runs.
  class CourseLoad;

  // Signs in through the steps in order. `automaticTask` is the automatic
  // synchronisation's token, or null for a sign-in the student asked for.
  Task<Json> runSignIn(SignIn signIn, std::shared_ptr<CancelToken> automaticTask);
  // Checks the input and becomes the attempt in progress; throws, changing
  // nothing, when the input is refused or another attempt runs.
  std::shared_ptr<Attempt> beginAttempt(SignIn signIn, std::shared_ptr<CancelToken> automaticTask);
  // The steps, in kSignInSteps' order.
  Task<void> signInWithForm(std::shared_ptr<Attempt> attempt);
  Task<void> readSnapshot(std::shared_ptr<Attempt> attempt);
  Task<void> keepPassword(std::shared_ptr<Attempt> attempt);
  Task<void> storeSignIn(std::shared_ptr<Attempt> attempt);

  Task<Json> parse(std::string kind, Json data);
  // The course's scores page, parsed; with the assignment lookup when the
  // parser asks for it.
  Task<Json> readCourseDetails(AttemptGuard load, PortalLink portal, std::string detailsPage);
  void enqueueAutomaticSync();
  Task<void> automaticRun(AttemptGuard run, SignIn account, std::shared_ptr<CancelToken> task);

  SchoolStore store_;
  std::shared_ptr<SecretBackend> secrets_;  // shared with offloaded keyring calls
  PageParser& parser_;
  SyncEvents& events_;
  Options options_;
  std::optional<Session> session_;          // of the last successful sign-in
  Generation attempts_;                     // raised by sign-ins, sign-out and cancelled automatic attempts
  std::weak_ptr<Attempt> active_;           // the sign-in in progress, held by its run
  std::int64_t courseLoads_ = 0;            // course-detail loads in progress
  std::shared_ptr<CancelToken> automaticTask_;  // the running automatic task, cancelled to stop it
  Generation automaticRuns_;                    // raised by every automatic task started or cancelled
  std::unique_ptr<Timer> automaticTimer_;
  std::shared_ptr<CancelToken> lifetime_ = CancelToken::create();  // cancelled when the client goes
};

// The app's school service: the client over the desktop keyring.
std::unique_ptr<SchoolService> makeSchoolService(LocalState& store, PageParser& parser, SyncEvents& events);

}  // namespace mb::school
