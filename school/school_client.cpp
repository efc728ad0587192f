#include "school/school_client.h"

#include <exception>
#include <utility>

#include "base/async/executor.h"
#include "base/async/offload.h"
#include "base/core/app_error.h"
#include "base/state/local_state.h"
#include "school/form_encoding.h"
#include "school/secret_service_backend.h"
#include "school/school_rules.h"
#include "base/async/started.h"

namespace mb::school {
namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kLookupType = "application/json;charset=UTF-8";
constexpr const char* kLookupPath = "/ws/xte/assignment/lookup";
constexpr const char* kUnparsable = "The school page could not be parsed.";

// Puts the keyring back as it was before a sign-in wrote `password`: the
// previous password, or no item. Its own failure is ignored.
void undoPasswordWrite(SecretBackend& secrets, const std::optional<std::string>& previous) {
  PasswordVault vault(secrets);
  try {
    if (previous) {
      vault.write(*previous);
    } else {
      vault.remove();
    }
  } catch (const AppError&) {
  }
}

// Data objects for the parser and the sign-in, built outside the coroutines
// (g++ 12 miscompiles braced initialisers of JSON values and of aggregates
// holding strings inside a coroutine body).
Json pageData(std::string html) {
  Json data = Json::object();
  data["html"] = std::move(html);
  return data;
}

Json detailsData(std::string html, Json assignments) {
  Json data = pageData(std::move(html));
  data["assignments"] = std::move(assignments);
  return data;
}

Json snapshotData(std::string week, std::string matrix, std::string home, std::string attendance) {
  Json data = Json::object();
  data["week"] = std::move(week);
  data["matrix"] = std::move(matrix);
  data["home"] = std::move(home);
  data["attendance"] = std::move(attendance);
  return data;
}

// Aggregates are built here, outside the coroutines, for the same reason.
SignIn signInOf(const Account& account, std::string password) {
  SignIn signIn;
  signIn.baseUrl = account.baseUrl;
  signIn.username = account.username;
  signIn.password = std::move(password);
  return signIn;
}

Account accountOf(const Url& origin, const std::string& userName) {
  Account account;
  account.baseUrl = origin.toString();
  account.username = userName;
  return account;
}

PortalLink linkOf(const std::shared_ptr<HttpSession>& http, const Url& origin, std::shared_ptr<CancelToken> cancel) {
  PortalLink link;
  link.http = http;
  link.origin = origin;
  link.cancel = std::move(cancel);
  return link;
}

PortalRequest get(std::string path) {
  PortalRequest r;
  r.path = std::move(path);
  return r;
}

PortalRequest post(std::string path, std::string body, std::string contentType,
                   std::optional<std::string> referrer = std::nullopt) {
  PortalRequest r;
  r.path = std::move(path);
  r.method = "POST";
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  r.referrer = std::move(referrer);
  return r;
}

// Keyring calls on the blocking-call pool: they may wait for the desktop's
// unlock prompt. The awaitables are kept in named variables by the callers
// (g++ 12 destroys captured values of a temporary awaitable twice).
auto readPassword(std::shared_ptr<SecretBackend> secrets, bool allowInteraction) {
  return offload([secrets, allowInteraction] { return PasswordVault(*secrets).read(allowInteraction); });
}

auto writePassword(std::shared_ptr<SecretBackend> secrets, std::string password) {
  return offload([secrets, password] { PasswordVault(*secrets).write(password); });
}

auto restorePassword(std::shared_ptr<SecretBackend> secrets, std::optional<std::string> previous) {
  return offload([secrets, previous] { undoPasswordWrite(*secrets, previous); });
}

bool isListOfObjects(const Json* value) {
  if (!value || !value->is_array()) return false;
  for (const Json& item : *value) {
    if (!item.is_object()) return false;
  }
  return true;
}

struct SnapshotPages {
  std::string week;
  std::string matrix;
  std::string attendance;  // empty when the page could not be read
};

// The week, matrix and attendance pages, fetched side by side. The first two
// are required: the first failure among them cancels the others, waits for
// every fetch to settle and is passed on. A failed attendance page reads as
// empty.
Task<SnapshotPages> fetchSnapshotPages(PortalLink portal) {
  auto fetches = CancelToken::create();
  if (portal.cancel->cancelled()) throw CancelledError();
  CancelToken::Registration link = portal.cancel->onCancel([fetches] { fetches->cancel(); });
  PortalLink side = portal;
  side.cancel = fetches;
  Started<std::string> week(request(side, get("/guardian/myschedule.html")));
  Started<std::string> matrix(request(side, get("/guardian/myschedulematrix.html")));
  Started<std::string> attendance(request(side, get("/guardian/attendance.html")));
  // Built by push_back: g++ 12 cannot compile braced lists in a coroutine.
  std::vector<Started<std::string>*> pagesNeeded;
  pagesNeeded.push_back(&week);
  pagesNeeded.push_back(&matrix);
  std::vector<Started<std::string>*> pagesWanted;
  pagesWanted.push_back(&attendance);
  std::vector<std::string> required = co_await awaitAllOrCancel<std::string>(pagesNeeded, pagesWanted, fetches);
  SnapshotPages pages;
  pages.week = std::move(required[0]);
  pages.matrix = std::move(required[1]);
  try {
    pages.attendance = co_await attendance;
  } catch (...) {
    pages.attendance.clear();
  }
  co_return pages;
}

}  // namespace

// ---- A sign-in attempt ---------------------------------------------------------

// The guard's check covers every way the sign-in is superseded: a later
// sign-in, a sign-out, and the cancelling of an automatic attempt, which
// raises the generation in the same call that cancels its task.
class SchoolClient::Attempt : public AttemptGuard {
 public:
  Attempt(AttemptGuard guard, Session own, bool automatic)
      : AttemptGuard(std::move(guard)), session(std::move(own)), automatic_(automatic) {}
  // However the attempt ends, a failed one closes its own session; and it is
  // no longer the one in progress once it is gone.
  ~Attempt() {
    if (!succeeded) session.invalidate();
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The automatic synchronisation's attempts leave the keyring alone.
  bool automatic() const { return automatic_; }
  PortalLink portal() const { return linkOf(session.http, origin, session.token); }

  Session session;                              // of this attempt alone
  Url origin;                                   // the portal's, from the typed address
  Account account;                              // as it will be stored
  std::string password;                         // as typed, or from the keyring
  std::string home;                             // the signed-in home page
  Json snapshot;                                // parsed from the pages
  std::optional<std::string> previousPassword;  // the keyring's before this sign-in wrote it
  bool succeeded = false;                       // stored; the session is the client's now

 private:
  bool automatic_;  // started by the automatic synchronisation
};

// A course load is counted while it runs; it began under the sign-in
// generation of its guard.
class SchoolClient::CourseLoad : public AttemptGuard {
 public:
  explicit CourseLoad(SchoolClient& client)
      : AttemptGuard(client.lifetime_, client.attempts_, client.attempts_.value()), client_(client) {
    ++client_.courseLoads_;
  }
  ~CourseLoad() {
    if (!closed()) --client_.courseLoads_;
  }
  CourseLoad(const CourseLoad&) = delete;
  CourseLoad& operator=(const CourseLoad&) = delete;

 private:
  SchoolClient& client_;  // touched only while the guard is open
};

// ---- The client ----------------------------------------------------------------

std::unique_ptr<SchoolService> makeSchoolService(LocalState& store, PageParser& parser, SyncEvents& events) {
  auto secrets =
      std::make_shared<SecretServiceBackend>(PasswordVault::kService, PasswordVault::kAccount, PasswordVault::kLabel);
  return std::make_unique<SchoolClient>(store, std::move(secrets), parser, events, SchoolClient::Options{});
}

SchoolClient::SchoolClient(LocalState& store, std::shared_ptr<SecretBackend> secrets, PageParser& parser,
                           SyncEvents& events, Options options)
    : store_(store), secrets_(std::move(secrets)), parser_(parser), events_(events), options_(std::move(options)) {}

SchoolClient::~SchoolClient() {
  // Work still suspended finds the client gone when it resumes.
  lifetime_->cancel();
  automaticTimer_.reset();
  cancelAutomaticAttempt();
  if (std::shared_ptr<Attempt> active = active_.lock()) active->session.invalidate();
  if (session_) session_->invalidate();
}

std::optional<Account> SchoolClient::account() const { return store_.account(); }

Task<Json> SchoolClient::parse(std::string kind, Json data) {
  Json answer = co_await parser_.parse(std::move(kind), std::move(data));
  if (!answer.is_object()) throw AppError(kUnparsable);
  co_return answer;
}

// ---- Sign-in ------------------------------------------------------------------

// The sign-in in order. Each step leaves what the next needs in the attempt.
const SchoolClient::SignInStep SchoolClient::kSignInSteps[] = {
    {"sign in with the form", &SchoolClient::signInWithForm},
    {"read the snapshot", &SchoolClient::readSnapshot},
    {"keep the password", &SchoolClient::keepPassword},
    {"store the sign-in", &SchoolClient::storeSignIn},
};

Task<Json> SchoolClient::connect(SignIn signIn) { return runSignIn(std::move(signIn), nullptr); }

Task<Json> SchoolClient::runSignIn(SignIn signIn, std::shared_ptr<CancelToken> automaticTask) {
  assertMainContext();
  std::shared_ptr<Attempt> attempt = beginAttempt(std::move(signIn), std::move(automaticTask));
  co_await AttemptGuard::runSteps(this, kSignInSteps, attempt);
  co_return std::move(attempt->snapshot);
}

std::shared_ptr<SchoolClient::Attempt> SchoolClient::beginAttempt(SignIn signIn,
                                                                  std::shared_ptr<CancelToken> automaticTask) {
  // Check the input first: nothing changes when it is refused.
  if (!active_.expired()) throw AppError(kInProgress);
  std::string userName = trimUserName(signIn.username);
  if (userName.empty() || signIn.password.empty()) throw AppError(kInvalidInput);
  Url origin = portalOrigin(signIn.baseUrl);

  // Become the attempt in progress, on a session of its own.
  AttemptGuard guard(lifetime_, attempts_, attempts_.next());
  Session own{schoolSession(origin, options_.timeouts), CancelToken::create()};
  auto attempt = std::make_shared<Attempt>(std::move(guard), std::move(own), automaticTask != nullptr);
  attempt->account = accountOf(origin, userName);
  attempt->origin = std::move(origin);
  attempt->password = std::move(signIn.password);
  active_ = attempt;
  return attempt;
}

// Signs in with the portal's own form; its answer is the signed-in home
// page, or the form again when the portal refused the sign-in.
Task<void> SchoolClient::signInWithForm(std::shared_ptr<Attempt> attempt) {
  const PortalLink portal = attempt->portal();
  std::string loginPage = co_await request(portal, get("/public/"));
  attempt->check();
  Json loginFields = co_await parse("fields", pageData(std::move(loginPage)));
  attempt->check();
  std::string body = encodeForm(signInForm(loginFields, attempt->account.username, attempt->password));
  std::string home = co_await request(portal, post("/guardian/home.html", std::move(body), kFormType));
  attempt->check();
  Json signInAnswer = co_await parse("fields", pageData(home));
  attempt->check();
  if (const Json* flag = member(signInAnswer, "signIn"); flag && flag->is_boolean() && flag->get<bool>()) {
    throw AppError(kSignInFailed);
  }
  attempt->home = std::move(home);
}

// Fetches the signed-in pages and parses them, with the home page, into the
// snapshot, keeping the cached assignments of the same account.
Task<void> SchoolClient::readSnapshot(std::shared_ptr<Attempt> attempt) {
  SnapshotPages pages = co_await fetchSnapshotPages(attempt->portal());
  attempt->check();
  Json snapshot = co_await parse(
      "snapshot", snapshotData(std::move(pages.week), std::move(pages.matrix), std::move(attempt->home),
                               std::move(pages.attendance)));
  attempt->check();
  const Account& account = attempt->account;
  carryOverAssignments(snapshot, store_.accountRecord(), account.baseUrl, account.username, store_.snapshot());
  attempt->snapshot = std::move(snapshot);
}

// Keeps the password of a sign-in the student asked for. The keyring calls
// may wait for the desktop's unlock prompt, so they run off the main
// context; a sign-in superseded meanwhile puts the keyring back and stops.
Task<void> SchoolClient::keepPassword(std::shared_ptr<Attempt> attempt) {
  if (attempt->automatic()) co_return;
  std::shared_ptr<SecretBackend> secrets = secrets_;
  auto read = readPassword(secrets, true);
  attempt->previousPassword = co_await read;
  attempt->check();
  auto write = writePassword(secrets, attempt->password);
  co_await write;
  if (!attempt->current()) {
    auto undo = restorePassword(secrets, attempt->previousPassword);
    co_await undo;
    throw CancelledError();
  }
}

// Stores the account and its snapshot; a failed write puts the keyring back.
// The new session then replaces the last one: course loads use it from now on.
Task<void> SchoolClient::storeSignIn(std::shared_ptr<Attempt> attempt) {
  std::exception_ptr storeFailure;
  try {
    store_.signedIn(attempt->account, attempt->snapshot);
  } catch (...) {
    storeFailure = std::current_exception();
  }
  if (storeFailure) {
    if (!attempt->automatic()) {
      auto undo = restorePassword(secrets_, attempt->previousPassword);
      co_await undo;
    }
    std::rethrow_exception(storeFailure);
  }
  if (session_) session_->invalidate();
  session_ = attempt->session;
  attempt->succeeded = true;
}

// ---- Synchronisation, sign-out and course details -------------------------------

Task<Json> SchoolClient::sync() {
  assertMainContext();
  const std::shared_ptr<const CancelToken> lifetime = lifetime_;
  cancelAutomaticAttempt();
  if (!active_.expired()) throw AppError(kInProgress);
  std::shared_ptr<SecretBackend> secrets = secrets_;
  auto read = readPassword(secrets, true);
  std::optional<std::string> password = co_await read;
  if (lifetime->cancelled()) throw CancelledError();
  std::optional<Account> stored = account();
  if (!password || !stored) throw AppError(kConnectFirst);
  cancelAutomaticAttempt();
  co_return co_await connect(signInOf(*stored, *password));
}

void SchoolClient::logout() {
  assertMainContext();
  cancelAutomaticAttempt();
  attempts_.invalidate();
  if (std::shared_ptr<Attempt> active = std::exchange(active_, {}).lock()) active->session.invalidate();
  if (session_) {
    session_->invalidate();
    session_.reset();
  }
  if (!PasswordVault(*secrets_).remove()) throw AppError(PasswordVault::kDeleteFailed);
  store_.signedOut();
}

Task<Json> SchoolClient::course(std::string id) {
  assertMainContext();
  // A course load waits for no sign-in: it stops the automatic one and is
  // refused while a manual one runs.
  cancelAutomaticAttempt();
  if (!active_.expired()) throw AppError(kWaitForSync);
  const CourseLoad load(*this);
  // The course must be in the stored snapshot, with a scores page on the
  // signed-in portal.
  const std::optional<Account> stored = account();
  std::optional<Url> origin;
  if (stored) origin = parseUrl(stored->baseUrl);
  const Json snapshotAtStart = store_.snapshot();
  const Json* found = findCourse(snapshotAtStart, id);
  if (!session_ || !origin || !found) throw AppError(kRefreshFirst);
  const Session session = *session_;
  const Json course = *found;
  std::optional<Url> details = detailsUrl(course, *origin);
  if (!details) throw AppError(kNoDetailsPage);
  const PortalLink portal = linkOf(session.http, *origin, session.token);
  Json answer = co_await readCourseDetails(load, portal, details->toString());

  // A sign-in or sign-out meanwhile makes the answer stale; otherwise the
  // course's assignments replace its cached ones in the snapshot as it is
  // now.
  load.check();
  if (const Json* assignments = member(answer, "assignments"); isListOfObjects(assignments)) {
    store_.setSnapshot(mergeAssignments(store_.snapshot(), course, id, *assignments));
  }
  // The lookup was the parser's request to us, not part of its answer.
  answer.erase("lookup");
  co_return answer;
}

// Each await stops the load once the client is gone; only the end of the
// load asks whether it is stale.
Task<Json> SchoolClient::readCourseDetails(AttemptGuard load, PortalLink portal, std::string detailsPage) {
  std::string page = co_await request(portal, get(detailsPage));
  load.checkOpen();
  Json answer = co_await parse("details", detailsData(page, Json::array()));
  load.checkOpen();
  if (const Json* lookup = member(answer, "lookup"); lookup && lookup->is_object()) {
    std::string body = writeJson(*lookup);
    std::string reply = co_await request(portal, post(kLookupPath, std::move(body), kLookupType, detailsPage));
    load.checkOpen();
    // A portal that cuts a title at a count of UTF-16 units writes half a
    // character; it reads as U+FFFD rather than failing the whole course.
    Json list = parseJson(reply, LoneSurrogates::kReplace);
    if (!list.is_array()) throw AppError(kInvalidAssignments);
    answer = co_await parse("details", detailsData(std::move(page), std::move(list)));
    load.checkOpen();
  }
  co_return answer;
}

void SchoolClient::cancelAutomaticAttempt() {
  automaticRuns_.invalidate();
  if (automaticTask_) {
    std::shared_ptr<CancelToken> task = std::move(automaticTask_);
    automaticTask_.reset();
    task->cancel();
  }
  if (std::shared_ptr<Attempt> active = active_.lock(); active && active->automatic()) {
    attempts_.invalidate();
    active_.reset();
    active->session.invalidate();
  }
}

void SchoolClient::startAutomaticSync() {
  assertMainContext();
  if (automaticTimer_) return;
  automaticTimer_ = std::make_unique<Timer>(options_.automaticInterval, [this] { enqueueAutomaticSync(); });
  enqueueAutomaticSync();
}

void SchoolClient::stopAutomaticTimer() { automaticTimer_.reset(); }

std::optional<std::vector<HttpCookie>> SchoolClient::cookies() const {
  if (!session_) return std::nullopt;
  return session_->http->cookies();
}

void SchoolClient::enqueueAutomaticSync() {
  if (automaticTask_ || !active_.expired() || courseLoads_ > 0) return;
  const std::optional<Account> stored = account();
  if (!stored || stored->baseUrl.empty() || stored->username.empty()) return;
  AttemptGuard run(lifetime_, automaticRuns_, automaticRuns_.next());
  automaticTask_ = CancelToken::create();
  spawn(automaticRun(std::move(run), signInOf(*stored, {}), automaticTask_));
}

Task<void> SchoolClient::automaticRun(AttemptGuard run, SignIn account, std::shared_ptr<CancelToken> task) {
  if (run.closed()) co_return;
  try {
    if (!task->cancelled()) {
      std::shared_ptr<SecretBackend> secrets = secrets_;
      auto read = readPassword(secrets, false);
      std::optional<std::string> password = co_await read;
      if (run.closed()) co_return;
      if (password && !password->empty() && !task->cancelled()) {
        account.password = *password;
        co_await runSignIn(std::move(account), task);
        if (run.closed()) co_return;
        events_.automaticSyncFinished();
      }
    }
  } catch (...) {
    // An automatic synchronisation fails silently; the next tick tries again.
  }
  // The task is let go only by the run that is still the latest.
  if (run.current()) automaticTask_.reset();
}

}  // namespace mb::school
